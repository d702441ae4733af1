// The refusal table: per method, what the security mode or the silent flag forbids (in the order
// tested, each with its message), whether the progress window is shown, and what a refused, a
// busy and a windowless call answer.
#include "card_control/methods.h"

namespace norixctl {
namespace {

constexpr const char* kSilentMessage = "所有涉及发卡、洗卡的功能模块，必须将显示提示信息设置为可见!";

std::vector<Gate> BuildGates() {
    using enum Refuse;
    using enum Answer;
    // clang-format off
    return {
        {1, Shown::Always, {{Mode1, "不能用PSAM卡发用户卡!"}, {Silent, kSilentMessage}}, Empty, Empty, Empty},
        {2, Shown::Always,
         {{ModeArgAbove3, nullptr},
          {Mode1, "不能用PSAM卡发企业相关安全模块目标卡!"},
          {Silent, kSilentMessage},
          {Mode2AndModeArgBelow3, "如果加密机已经可以使用，则无需要发行用户母卡了!"}},
         Empty, Empty, Empty},
        {3, Shown::Always, {{Mode1, "不能用PSAM卡执行该操作!"}, {Silent, kSilentMessage}}, Null, Empty, Null},
        {4, Shown::Always,
         {{ModeArgAbove3BeforeWindow, nullptr},
          {Mode1, "不能用PSAM卡作为洗卡的安全模块!"},
          {Mode2AndModeArgBelow3, "安全模块设置不正确，如果加密机已经可以使用，则密钥卡就不需要了!"},
          {Silent, kSilentMessage}},
         Zero, Zero, Zero},
        {5, Shown::Always, {{Mode1, "不能用PSAM卡作为安全模块洗卡!"}, {Silent, kSilentMessage}}, Zero, Zero, Zero},
        {7, Shown::Never, {}, Empty, Empty, Empty},
        {9, Shown::UnlessSilent, {{Mode1, "不能用PSAM卡作为安全模块设置用户个性化信息!"}}, Zero, Zero, Zero},
        {10, Shown::UnlessSilent, {}, Zero, Zero, Zero},
        {11, Shown::UnlessSilent, {{Mode1, "不能用PSAM卡作为安全模块设置用户个性化信息!"}}, Zero, Zero, Zero},
        {12, Shown::UnlessSilent, {{ModeNot0, "需要使用用户母卡作为安全模块以校验操作有效性!"}}, Zero, Zero, Zero},
        {13, Shown::UnlessSilent, {}, Zero, MinusOne, MinusThousandOne},
        {14, Shown::UnlessSilent, {}, Empty, Empty, Empty},
        {15, Shown::UnlessSilent, {}, Empty, Empty, Null},
        {16, Shown::Always,
         {{Mode1, "不能用PSAM卡作为安全模块来激活用户卡水电控的业务功能!"},
          {Silent, "激活用户卡水电控的业务功能，必须将显示提示信息设置为可见!"}},
         Zero, Zero, Zero},
        {17, Shown::UnlessSilent, {{ModeNot0, "需要使用用户母卡作为安全模块查询用户交易流水清单!"}}, Null, Empty, Null},
        {18, Shown::Never, {}, Zero, Zero, Zero},
        {19, Shown::Never, {}, Empty, Empty, Empty},
    };
    // clang-format on
}

}  // namespace

const Gate* GateOf(com::DISPID id) {
    static const std::vector<Gate> gates = BuildGates();
    for (const Gate& g : gates)
        if (g.id == id) return &g;
    return nullptr;
}

bool Applies(Refuse when, const MethodCall& call) {
    switch (when) {
    case Refuse::ModeArgAbove3BeforeWindow:
    case Refuse::ModeArgAbove3: return call.U4(0) > 3;
    case Refuse::Mode1: return call.mode == 1;
    case Refuse::ModeNot0: return call.mode != 0;
    case Refuse::Silent: return call.silent;
    case Refuse::Mode2AndModeArgBelow3: return call.mode == 2 && call.U4(0) < 3;
    }
    return false;
}

std::string ReasonOf(Refuse when, const MethodDesc& method, const MethodCall& call) {
    // The refusals that show no message are those of the mode argument.
    if (when != Refuse::ModeArgAbove3BeforeWindow && when != Refuse::ModeArgAbove3) return {};
    return std::string("参数") + method.params[0].name + "为" + std::to_string(call.U4(0)) + "，只能是0到3";
}

MethodResult AnswerOf(Answer answer) {
    switch (answer) {
    case Answer::Empty: return MethodResult::OfText("");
    case Answer::Null: return MethodResult::Null();
    case Answer::Zero: return MethodResult::Of(0);
    case Answer::MinusOne: return MethodResult::Of(0xFFFFFFFFu);
    case Answer::MinusThousandOne: return MethodResult::Of(static_cast<std::uint32_t>(-1001));
    }
    return MethodResult::Of(0);
}

}  // namespace norixctl
