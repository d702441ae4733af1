// Forms described as data: every control with its type, name, parent, rectangle, stored text and
// state, built in one place (form_builder.h). The window classes then only wire handlers.
#pragma once

#include <span>

namespace doorbench {

enum class ControlType {
    Panel,
    GroupBox,
    Label,
    Edit,
    Memo,  // text: the stored lines, separated by '\n'
    Button,
    BitBtn,
    CheckBox,
    RadioButton,
    ComboBox,  // text: the stored text; items: the list, separated by '\n'
    ListBox,   // text: the stored lines
    FileListBox,
    ListView,  // items: the column captions, separated by '\n'
    PageControl,
    TabSheet,  // text: the tab caption; the rectangle is the page control's business
    Image,
    StatusBar,  // items: the panel widths in pixels, separated by '\n'
    ProgressBar,
    // A strip of tabs that brings one of the sibling controls sharing a rectangle to the front.
    // text: the tab captions; items: the names of those siblings, in the order of the tabs (the
    // first is in front at start). Separated by '\n'.
    LayerSwitch,
};

enum ControlFlag : unsigned {
    kNone = 0,
    kHidden = 1U << 0,       // stored invisible
    kDisabled = 1U << 1,     // stored disabled
    kChecked = 1U << 2,      // check box or radio button stored checked
    kScrollBars = 1U << 3,   // memo with both scroll bars
    kCheckBoxes = 1U << 4,   // list view rows carry check boxes
    kMultiSelect = 1U << 5,  // list view with multiple selection
    kGreyBack = 1U << 6,     // grey background (the log memo)
    kClickable = 1U << 7,    // picture that takes clicks
    kReadOnly = 1U << 8,
};

struct ControlDescription {
    ControlType type;
    const char* name;
    const char* parent;  // "" for the form itself
    int left, top, width, height;
    const char16_t* text = u"";
    unsigned flags = kNone;
    const char16_t* items = u"";
    int max_length = 0;          // edits: 0 = no limit
    const char16_t* hint = u"";  // the tip shown over the control
};

struct FormDescription {
    const char* name;  // object name of the form ("frmMain", "Form1", ...)
    const char16_t* caption;
    int client_width, client_height;
    std::span<const ControlDescription> controls;
};

const FormDescription& MainFormDescription();
const FormDescription& Form1Description();
const FormDescription& Form2Description();
const FormDescription& Form3Description();
const FormDescription& Form4Description();

}  // namespace doorbench
