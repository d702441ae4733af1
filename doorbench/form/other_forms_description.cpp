// The tool's other forms: the cipher calculator, the module parameter dialog, the module-search
// help window and the error-list window.
#include "doorbench/form/form_description.h"

namespace doorbench {

namespace {

using T = ControlType;

// The DES/3DES/MAC calculator. The program creates it and never shows it; its 3DES button is the
// path through which the tool's 3DES has always been reached.
// clang-format off
const ControlDescription kForm1[] = {
    {T::Label, "Label1", "", 8, 12, 40, 13, u"密钥"},
    {T::Edit, "Edit4", "", 56, 8, 300, 21},
    {T::Label, "Label2", "", 8, 40, 40, 13, u"数据"},
    {T::Edit, "Edit5", "", 56, 36, 300, 21},
    {T::Label, "Label3", "", 8, 68, 40, 13, u"结果"},
    {T::Edit, "Edit6", "", 56, 64, 300, 21},
    {T::Button, "Button2", "", 56, 94, 80, 25, u"3DES加密"},
};
// clang-format on

// clang-format off
const ControlDescription kForm2[] = {
    {T::Label, "Label1", "", 8, 12, 90, 13, u"版本号"},
    {T::Edit, "EditIP1", "", 104, 8, 150, 21},
    {T::Label, "Label2", "", 8, 36, 90, 13, u"设备序列号"},
    {T::Edit, "EditIP2", "", 104, 32, 150, 21},
    {T::Label, "Label3", "", 8, 60, 90, 13, u"设备端口"},
    {T::Edit, "EditIP3", "", 104, 56, 150, 21},
    {T::Label, "Label4", "", 8, 84, 90, 13, u"设备IP地址"},
    {T::Edit, "EditIP4", "", 104, 80, 150, 21},
    {T::Label, "Label5", "", 8, 108, 90, 13, u"设备MAC地址"},
    {T::Edit, "EditIP5", "", 104, 104, 150, 21},
    {T::Label, "Label6", "", 8, 132, 90, 13, u"设备子网掩码"},
    {T::Edit, "EditIP6", "", 104, 128, 150, 21},
    {T::Label, "Label7", "", 8, 156, 90, 13, u"设备网关"},
    {T::Edit, "EditIP7", "", 104, 152, 150, 21},
    {T::Label, "Label8", "", 8, 180, 90, 13, u"主机端口"},
    {T::Edit, "EditIP8", "", 104, 176, 150, 21},
    {T::Label, "Label9", "", 8, 204, 90, 13, u"主机IP"},
    {T::Edit, "EditIP9", "", 104, 200, 150, 21},
    {T::Label, "Label10", "", 8, 228, 90, 13, u"udp启用标志"},
    {T::Edit, "EditIP10", "", 104, 224, 150, 21},
    {T::Label, "Label11", "", 8, 252, 90, 13, u"tcp超时(<250s)"},
    {T::Edit, "EditIP11", "", 104, 248, 150, 21},
    {T::Label, "Label12", "", 8, 276, 90, 13, u"串口bps"},
    {T::Edit, "EditIP12", "", 104, 272, 150, 21},
    {T::ComboBox, "ComboBox1", "", 260, 272, 80, 21, u"", kNone, u"9600\n19200\n38400\n115200"},
    {T::Label, "Label13", "", 8, 300, 90, 13, u"串口校验"},
    {T::Edit, "EditIP13", "", 104, 296, 150, 21},
    {T::ComboBox, "ComboBox2", "", 260, 296, 80, 21, u"", kNone, u"N\nO\nE\nM\nS"},
    {T::Label, "Label14", "", 8, 324, 90, 13, u"rfu"},
    {T::Edit, "EditIP14", "", 104, 320, 150, 21},
    {T::Button, "Button1", "", 104, 352, 70, 25, u"修改"},
    {T::Button, "Button2", "", 184, 352, 70, 25, u"取消"},
};
// clang-format on

// clang-format off
const ControlDescription kForm3[] = {
    {T::Image, "Image1", "", 8, 8, 400, 260},
    {T::Image, "Image2", "", 8, 8, 400, 260, u"", kHidden},
    {T::Image, "Image3", "", 8, 8, 400, 260, u"", kHidden},
    {T::Button, "Button1", "", 8, 276, 70, 25, u"情况1"},
    {T::Button, "Button2", "", 86, 276, 70, 25, u"情况2"},
    {T::Button, "Button3", "", 164, 276, 70, 25, u"情况3"},
    {T::Button, "Button4", "", 338, 276, 70, 25, u"返回"},
};
// clang-format on

const ControlDescription kForm4[] = {
    {T::Memo, "Memo1", "", 0, 0, 541, 480, u"Memo1", kScrollBars},
};

}  // namespace

// The description is a function-local static, built on first call and returned by reference, so
// the span over kForm1 stays valid for the program's life. Its 130 px height fits the button row,
// which ends at 94 + 25 = 119.
const FormDescription& Form1Description() {
    static const FormDescription form{"Form1", u"Form1", 372, 130, kForm1};
    return form;
}

// The 388 px client height fits the bottom button row, which ends at 352 + 25 = 377. Both combo
// boxes sit beside the two edits they accompany.
const FormDescription& Form2Description() {
    static const FormDescription form{"Form2", u"Form2", 350, 388, kForm2};
    return form;
}

// The three images share one rectangle, with the second and third stored hidden. Because the form
// name is "Form3", StoredPicture draws a picture for each of them.
const FormDescription& Form3Description() {
    static const FormDescription form{"Form3", u"Form3", 416, 310, kForm3};
    return form;
}

// A single memo fills the whole 541×480 client area, with both scroll bars shown.
const FormDescription& Form4Description() {
    static const FormDescription form{"Form4", u"Form4", 541, 480, kForm4};
    return form;
}

}  // namespace doorbench
