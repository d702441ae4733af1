/*
 * Holds four small Qt forms that are each built from a form description. Each constructor first
 * builds the widgets with BuildForm, then looks up the named controls it needs, and then connects
 * their signals so that every handler runs inside RunHandler. TForm1 turns blank-stripped key and
 * data text into a 3DES-ECB result. TForm2 copies combo-box choices into line edits and uses Tag
 * to record which button closed it. TForm3 shows one of three pictures at a time. TForm4 fills its
 * memo from errLis.txt in the working folder while it is being constructed.
 */
#include "doorbench/window/other_forms.h"

#include "doorbench/base/handler_guard.h"
#include "doorbench/base/system_text.h"
#include "doorbench/crypto/hex_text.h"
#include "doorbench/crypto/tool_cipher.h"
#include "doorbench/form/form_builder.h"
#include "doorbench/storage/file_names.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace doorbench {

namespace {

// Finds the named control, casts it to a button and connects its click to the member handler,
// wrapped in RunHandler.
template <typename Form>
void WireClick(Form* form, const char* button, void (Form::*handler)()) {
    auto* b = qobject_cast<QAbstractButton*>(FindControl(form, button));
    QObject::connect(b, &QAbstractButton::clicked, form,
                     [form, handler] { RunHandler([form, handler] { (form->*handler)(); }); });
}

}  // namespace

TForm1::TForm1(QWidget* parent) : QWidget(parent, Qt::Window) {
    BuildForm(this, Form1Description());
    // These lookups only work after BuildForm, because FindControl searches the children that
    // BuildForm has just created.
    Edit4 = FindControl<QLineEdit>(this, "Edit4");
    Edit5 = FindControl<QLineEdit>(this, "Edit5");
    Edit6 = FindControl<QLineEdit>(this, "Edit6");
    WireClick(this, "Button2", &TForm1::Button2Click);
}

std::string TForm1::TripleDes(const std::string& key, const std::string& data) {
    // Blanks are removed from both texts first, so spaced input such as "01 23" is read as "0123".
    // Note that Ecb_3Des_Asc takes the data before the key.
    return Ecb_3Des_Asc(RemoveBlanks(data), RemoveBlanks(key));
}

void TForm1::Button2Click() {
    // Both fields are converted to the system encoding before the cipher sees them.
    const std::string key = ToSystemText(ControlText(Edit4));
    const std::string data = ToSystemText(ControlText(Edit5));
    SetControlText(Edit6, QString::fromStdString(TripleDes(key, data)));
}

TForm2::TForm2(QWidget* parent) : QDialog(parent) {
    BuildForm(this, Form2Description());
    ComboBox1 = FindControl<QComboBox>(this, "ComboBox1");
    ComboBox2 = FindControl<QComboBox>(this, "ComboBox2");
    EditIP12 = FindControl<QLineEdit>(this, "EditIP12");
    EditIP13 = FindControl<QLineEdit>(this, "EditIP13");
    WireClick(this, "Button1", &TForm2::Button1Click);
    WireClick(this, "Button2", &TForm2::Button2Click);
    // textActivated fires only when the user picks an entry, so setting the combo from code does
    // not overwrite the IP fields.
    connect(ComboBox1, &QComboBox::textActivated, this, [this] { RunHandler([this] { ComboBox1Change(); }); });
    connect(ComboBox2, &QComboBox::textActivated, this, [this] { RunHandler([this] { ComboBox2Change(); }); });
}

void TForm2::Button1Click() {
    // Both buttons close the dialog in the same way, so the caller tells them apart by Tag alone.
    Tag = 1;
    close();
}

void TForm2::Button2Click() { close(); }

void TForm2::ComboBox1Change() { SetControlText(EditIP12, ControlText(ComboBox1)); }
void TForm2::ComboBox2Change() { SetControlText(EditIP13, ControlText(ComboBox2)); }

TForm3::TForm3(QWidget* parent) : QWidget(parent, Qt::Window) {
    BuildForm(this, Form3Description());
    pictures_ = {FindControl<QLabel>(this, "Image1"), FindControl<QLabel>(this, "Image2"),
                 FindControl<QLabel>(this, "Image3")};
    const char* buttons[] = {"Button1", "Button2", "Button3"};
    // Each lambda captures its own i, so Button1 to Button3 show pictures 1 to 3.
    for (int i = 0; i < 3; ++i) {
        connect(qobject_cast<QAbstractButton*>(FindControl(this, buttons[i])), &QAbstractButton::clicked, this,
                [this, i] { RunHandler([this, i] { ShowCase(i + 1); }); });
    }
    WireClick(this, "Button4", &TForm3::Button4Click);
}

void TForm3::ShowCase(int index) {
    // Only the picture whose 1-based position equals index stays visible; an index outside 1 to 3
    // hides all three.
    for (int i = 0; i < 3; ++i) pictures_[static_cast<std::size_t>(i)]->setVisible(i + 1 == index);
}

void TForm3::Button4Click() { close(); }

TForm4::TForm4(const DoorbenchPaths& paths, QWidget* parent) : QWidget(parent, Qt::Window) {
    BuildForm(this, Form4Description());
    Memo1 = FindControl<QPlainTextEdit>(this, "Memo1");
    // Loading runs inside RunHandler, so if it fails the form is still constructed and the memo
    // keeps the text it was built with.
    RunHandler([this, &paths] { FormCreate(paths); });
}

void TForm4::FormCreate(const DoorbenchPaths& paths) {
    const std::string path = ResolveFileName(paths.work_dir, "errLis.txt");
    std::vector<std::string> file;
    try {
        file = LoadLines(path);
    } catch (const std::runtime_error& error) {
        // The error list is only shown on request: say that an empty file will do.
        if (std::filesystem::exists(path)) throw;
        throw std::runtime_error(std::string(error.what()) +
                                 "\n错误代码列表文件 errLis.txt 不存在。它可以是空文件：在工作目录中建一个空的 "
                                 "errLis.txt 即可。");
    }
    QStringList lines;
    // Each line is converted from the system encoding before it goes into the memo.
    for (const auto& line : file) lines << FromSystemText(line);
    SetControlLines(Memo1, lines);
}

}  // namespace doorbench
