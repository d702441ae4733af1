/*
 * Runs the message layer on Qt widgets. A request's style bits are mapped to Qt buttons and an
 * icon, and the button that was clicked is mapped back to an ID answer. All widget work goes to
 * the GUI thread, and a caller on another thread blocks until it is done. The driver keeps module
 * windows in a map keyed by handle: OpenWindow creates one, UpdateWindow applies each later view
 * to it, and CloseWindow deletes it. Boxes and choices are placed beside whichever of those
 * windows is visible. RunWithQtDriver checks for a display, makes the application, installs the
 * driver, runs the body from the event loop, then drops the driver.
 */
#include "platform/msgbox_qt/qt_driver.h"

#include "platform/text/text.h"

#include <QApplication>
#include <QButtonGroup>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QScreen>
#include <QTranslator>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace platform {

namespace {

// Pairs a Qt standard button with the ID answer it stands for, so the clicked button can be turned
// back into an answer.
struct ButtonAnswer {
    QMessageBox::StandardButton button;
    int answer;
};

// The order matters: ShowOnGuiThread makes the first entry the default button and the last the
// escape button. Button bits matching no case, MB_OK among them, give a single OK.
std::vector<ButtonAnswer> ButtonsFor(unsigned style) {
    switch (style & MB_BUTTONMASK) {
    case MB_OKCANCEL: return {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
    case MB_ABORTRETRYIGNORE:
        return {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY}, {QMessageBox::Ignore, IDIGNORE}};
    case MB_YESNOCANCEL: return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
    case MB_YESNO: return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
    case MB_RETRYCANCEL: return {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}};
    default: return {{QMessageBox::Ok, IDOK}};
    }
}

// Only the bits under MB_ICONMASK are read; any other icon value shows no icon.
QMessageBox::Icon IconFor(unsigned style) {
    switch (style & MB_ICONMASK) {
    case MB_ICONERROR: return QMessageBox::Critical;
    case MB_ICONQUESTION: return QMessageBox::Question;
    case MB_ICONWARNING: return QMessageBox::Warning;
    case MB_ICONINFORMATION: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
    }
}

// A text of the system: CR LF, and a run of CRs, as Windows shows them, are one line break.
QString SystemText(const std::string& utf8) {
    // Examples: "a\r\nb" and "a\r\r\rb" both become "a\nb".
    QString text = QString::fromUtf8(utf8);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // Static, so the pattern is compiled once for all calls.
    static const QRegularExpression kCarriageReturns(QStringLiteral("\r+"));
    text.replace(kCarriageReturns, QStringLiteral("\n"));
    return text;
}

// Moves `dialog` (laid out, not yet shown) beside `window`, so that both can be read: right of
// it, else left of it, else below it, on the window's screen.
void PlaceBeside(QWidget& dialog, const QWidget* window) {
    // Without a visible window the dialog keeps the position Qt gives it.
    if (window == nullptr || !window->isVisible()) return;
    // The dialog is not shown yet, so it is sized here to make its width and height known before
    // placing.
    dialog.adjustSize();
    const QRect beside = window->frameGeometry();
    const QRect screen = window->screen()->availableGeometry();
    // Takes the larger of the frame size and the widget size in each dimension.
    const QSize size = dialog.frameGeometry().size().expandedTo(dialog.size());
    constexpr int kGap = 8;
    QPoint place(beside.right() + kGap, beside.top());
    // Example: window frame left 100, right 1700, screen right 1919, dialog 400 wide: 1708 + 400
    // overflows, so x becomes 100 - 8 - 400 = -308, which is left of the screen, so the next line
    // puts the dialog below the window instead.
    if (place.x() + size.width() > screen.right()) place.setX(beside.left() - kGap - size.width());
    if (place.x() < screen.left()) place = QPoint(beside.left(), beside.bottom() + kGap);
    // Keeps the dialog on the screen. The std::max keeps the upper bound of std::clamp no lower
    // than its lower bound when the dialog is wider or taller than the screen.
    place.setX(std::clamp(place.x(), screen.left(), std::max(screen.left(), screen.right() - size.width())));
    place.setY(std::clamp(place.y(), screen.top(), std::max(screen.top(), screen.bottom() - size.height())));
    dialog.move(place);
}

int ShowOnGuiThread(const MessageRequest& request, const QWidget* beside) {
    QMessageBox box(IconFor(request.style), SystemText(request.caption), SystemText(request.text),
                    QMessageBox::NoButton, QApplication::activeWindow());
    const auto buttons = ButtonsFor(request.style);
    for (const auto& b : buttons) box.addButton(b.button);
    // The default is the first button: OK, Yes, Abort or Retry.
    box.setDefaultButton(buttons.front().button);
    // Closing the box without a button gives what Escape gives: Cancel or No where offered.
    box.setEscapeButton(box.button(buttons.size() == 1 ? buttons.front().button : buttons.back().button));
    PlaceBeside(box, beside);
    box.exec();
    // A close without any of the listed buttons falls through to the style's default answer.
    const auto clicked = box.standardButton(box.clickedButton());
    for (const auto& b : buttons)
        if (b.button == clicked) return b.answer;
    return DefaultAnswer(request.style);
}

// Runs `work` on the GUI thread (at once when called there) and waits for it.
template <typename F>
void OnGuiThread(F work) {
    // With no application the work is skipped, so callers keep whatever value they preset.
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;
    if (QThread::currentThread() == app->thread()) {
        work();
    } else {
        // The caller blocks until the GUI thread has run `work`, so the references it captured
        // stay valid.
        QMetaObject::invokeMethod(app, work, Qt::BlockingQueuedConnection);
    }
}

// A plain QCoreApplication, one without widgets, counts as having no widgets.
bool HaveWidgets() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

// A module's modeless window. With a template: its controls where the template puts them, the
// texts as labels or buttons by control id, hidden controls hidden, the progress bar its own.
// Without one: the texts as labels one under the other, and a bar. Enter and Escape and the close
// button leave it open; only the module hides or destroys it.
class ModuleWindow : public QDialog {
public:
    // The bar is made before Build, so the template path and the fallback layout both use this one
    // bar.
    ModuleWindow() {
        setObjectName("moduleWindow");
        bar_ = new QProgressBar(this);
        bar_->setObjectName("progress");
        setModal(false);
    }

    void Apply(const WindowView& view) {
        // Only the first view builds the window; later views' sizes and controls are not read
        // again.
        if (!built_) Build(view);
        setWindowTitle(QString::fromUtf8(view.title));
        for (const auto& [id, text] : view.texts) {
            // operator[] inserts a null entry for an id not seen before, and that entry then gets
            // a new label.
            QWidget*& control = controls_[id];
            if (control == nullptr) {
                control = new QLabel(this);
                control->setObjectName(QString("control%1").arg(id));
                // A text of no control of the template (the caption's) is kept, not shown.
                if (texts_ != nullptr) texts_->addWidget(control);
                else control->hide();
            }
            if (auto* label = qobject_cast<QLabel*>(control)) label->setText(SystemText(text));
            else if (auto* button = qobject_cast<QPushButton*>(control)) button->setText(SystemText(text));
        }
        // Range is set before value, so the position is checked against the current view's range.
        bar_->setRange(view.rangeMin, view.rangeMax);
        bar_->setValue(view.position);
        setVisible(view.visible);
        if (view.visible) raise();
        // The module works on this thread without returning to the loop: paint now.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        // Escape, Return and Enter are swallowed, so QDialog neither rejects nor presses a default
        // button.
        if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            event->accept();
            return;
        }
        QDialog::keyPressEvent(event);
    }
    // Empty, so no path through reject() hides the window.
    void reject() override {}
    void closeEvent(QCloseEvent* event) override { event->ignore(); }

private:
    void Build(const WindowView& view) {
        built_ = true;
        // A width or height that is not positive means there is no template; texts then stack
        // above the bar in a vertical layout.
        if (view.width <= 0 || view.height <= 0) {
            auto* layout = new QVBoxLayout(this);
            texts_ = new QVBoxLayout;
            layout->addLayout(texts_);
            layout->addWidget(bar_);
            return;
        }
        setFixedSize(view.width, view.height);
        for (const WindowControl& c : view.controls) {
            // A control that is neither Text nor Button is taken to be the progress bar. It is
            // placed by the template but not entered in controls_.
            QWidget* w = bar_;
            if (c.kind == WindowControl::Kind::Text) {
                auto* label = new QLabel(this);
                label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
                label->setWordWrap(true);
                w = label;
            } else if (c.kind == WindowControl::Kind::Button) {
                w = new QPushButton(this);
            }
            if (w != bar_) {
                w->setObjectName(QString("control%1").arg(c.id));
                controls_[c.id] = w;
            }
            w->setGeometry(c.x, c.y, c.width, c.height);
            w->setVisible(c.visible);
        }
    }

    // Set once the first Apply has built the window's layout.
    bool built_ = false;
    QProgressBar* bar_;
    // Null in template mode, where texts without a template control get a hidden label.
    QVBoxLayout* texts_ = nullptr;
    // Control id to widget. The widgets are children of this dialog and are freed with it.
    std::map<int, QWidget*> controls_;
};

int ChooseOnGuiThread(const ChoiceRequest& request, const QWidget* beside) {
    QDialog dialog(QApplication::activeWindow());
    dialog.setObjectName("choiceDialog");
    dialog.setWindowTitle(QString::fromUtf8(request.title));
    auto* layout = new QVBoxLayout(&dialog);
    auto* instruction = new QLabel(SystemText(request.instruction), &dialog);
    instruction->setWordWrap(true);
    instruction->setMinimumWidth(600);  // the prompt's own line breaks, not the label's, shape it
    layout->addWidget(instruction);
    auto* box = new QGroupBox(SystemText(request.group), &dialog);
    auto* options = new QVBoxLayout(box);
    // Button ids equal option indices, so checkedId() gives the chosen index directly.
    QButtonGroup group(&dialog);
    for (std::size_t i = 0; i < request.options.size(); ++i) {
        auto* radio = new QRadioButton(SystemText(request.options[i]), box);
        radio->setObjectName(QString("option%1").arg(i));
        group.addButton(radio, static_cast<int>(i));
        options->addWidget(radio);
        // When `initial` matches no index, nothing is checked, and OK then yields kChoiceCancelled
        // through the -1 from checkedId().
        if (static_cast<int>(i) == request.initial) radio->setChecked(true);
    }
    layout->addWidget(box);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    PlaceBeside(dialog, beside);
    // Cancel, Escape and closing the dialog all reject it.
    if (dialog.exec() != QDialog::Accepted) return kChoiceCancelled;
    const int chosen = group.checkedId();
    return chosen >= 0 ? chosen : kChoiceCancelled;
}

}  // namespace

QtMessageDriver::~QtMessageDriver() {
    for (auto& [handle, window] : windows_) delete window;
}

// Returns false when there is no widget application, so the caller learns that no window was made.
bool QtMessageDriver::OpenWindow(const WindowView& view) {
    if (!HaveWidgets()) return false;
    OnGuiThread([&] {
        auto* window = new ModuleWindow;
        windows_[view.handle] = window;
        window->Apply(view);
    });
    return true;
}

void QtMessageDriver::UpdateWindow(const WindowView& view) {
    OnGuiThread([&] {
        auto it = windows_.find(view.handle);
        // A handle with no window is ignored.
        if (it != windows_.end()) static_cast<ModuleWindow*>(it->second)->Apply(view);
    });
}

void QtMessageDriver::CloseWindow(std::uintptr_t handle) {
    OnGuiThread([&] {
        auto it = windows_.find(handle);
        // Closing an unknown or already closed handle does nothing.
        if (it == windows_.end()) return;
        delete it->second;
        windows_.erase(it);
    });
}

QWidget* QtMessageDriver::Window(std::uintptr_t handle) const {
    // Reads the map directly, without going through the GUI thread.
    auto it = windows_.find(handle);
    return it != windows_.end() ? it->second : nullptr;
}

int QtMessageDriver::Choose(const ChoiceRequest& request) {
    if (!HaveWidgets()) return kChoiceCancelled;
    int chosen = kChoiceCancelled;
    // If there is no application, OnGuiThread runs nothing and the preset cancel is returned.
    OnGuiThread([&] { chosen = ChooseOnGuiThread(request, ShownWindow()); });
    return chosen;
}

int QtMessageDriver::Show(const MessageRequest& request) {
    QCoreApplication* app = QCoreApplication::instance();
    // Without a widget application no box is shown; the style's default answer is returned
    // instead.
    if (app == nullptr || qobject_cast<QApplication*>(app) == nullptr) return DefaultAnswer(request.style);
    if (QThread::currentThread() == app->thread()) return ShowOnGuiThread(request, ShownWindow());
    int answer = DefaultAnswer(request.style);
    QMetaObject::invokeMethod(
        app, [&] { answer = ShowOnGuiThread(request, ShownWindow()); }, Qt::BlockingQueuedConnection);
    return answer;
}

std::string MissingDisplay() {
    auto set = [](const char* name) {
        const char* value = std::getenv(name);
        // A variable set to the empty string counts as unset.
        return value != nullptr && value[0] != '\0';
    };
    if (set("DISPLAY") || set("WAYLAND_DISPLAY")) return {};
    if (set("QT_QPA_PLATFORM")) {
        // The first platform named (a list is tried in order; options follow a colon).
        std::string platform = std::getenv("QT_QPA_PLATFORM");
        // Examples: "xcb;offscreen" gives "xcb", "wayland-egl:opt" gives "wayland-egl",
        // "offscreen" stays "offscreen" and returns "" below.
        platform = platform.substr(0, platform.find_first_of(";:"));
        if (platform != "xcb" && platform.rfind("wayland", 0) != 0 && !platform.empty())
            return {};
    }
    return "no display (DISPLAY and WAYLAND_DISPLAY unset; QT_QPA_PLATFORM=offscreen runs it without one)";
}

bool ReportMissingDisplay(const char* program) {
    const std::string why = MissingDisplay();
    if (why.empty()) return false;
    std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    return true;
}

const QWidget* QtMessageDriver::ShownWindow() const {
    for (const auto& [handle, window] : windows_)
        if (window->isVisible()) return window;
    return nullptr;
}

void LoadQtTranslations() {
    QCoreApplication* app = QCoreApplication::instance();
    // The property marks the application once loading has succeeded, so later calls return at
    // once.
    if (app == nullptr || app->property("norixQtTranslations").toBool()) return;
    // zh_TW under the Big5 code page, zh_CN otherwise.
    const QLocale language(AnsiCodePage() == kCodePageBig5 ? QStringLiteral("zh_TW") : QStringLiteral("zh_CN"));
    // Parented to the application, so it is freed with it.
    auto* translator = new QTranslator(app);
    if (!translator->load(language, QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        // On failure the marker stays unset, so a later call tries again.
        delete translator;
        return;
    }
    QCoreApplication::installTranslator(translator);
    app->setProperty("norixQtTranslations", true);
}

void InstallQtMessageDriver() {
    LoadQtTranslations();
    SetMessageDriver(std::make_shared<QtMessageDriver>());
}

int RunWithQtDriver(const char* program, int& argc, char** argv, const std::function<int()>& body) {
    // Checked before QApplication is made.
    if (ReportMissingDisplay(program)) return 1;
    QApplication app(argc, argv);
    InstallQtMessageDriver();
    int result = 1;
    // A zero timer runs `body` only once exec() has started the loop, so calls from worker threads
    // are served while it runs.
    QTimer::singleShot(0, &app, [&] {
        result = body();
        app.quit();
    });
    app.exec();
    // The module's windows go with the driver, before the application.
    SetMessageDriver(nullptr);
    return result;
}

}  // namespace platform
