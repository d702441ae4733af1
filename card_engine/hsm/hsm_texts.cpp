/*
 * Formats each HSM failure into a 512-byte buffer with snprintf, the step name first in brackets,
 * and shows it through ShowMessage; a text longer than the buffer is cut short. Each function
 * belongs to one result code.
 */
#include "card_engine/hsm/hsm_texts.h"

#include <cstdio>

#include "card_engine/message/show_message.h"

const char kStepGenerateM1Key[] = "生成M1卡发卡指令";

namespace {

// A null step name prints as empty brackets instead of passing null to %s.
const char* Step(const char* stepName) { return stepName != nullptr ? stepName : ""; }

}  // namespace

void ShowHsmSendFailed(const char* stepName, const char* server) {
    char text[512];
    // The reason after the step's own text: which server could not be reached, and the settings
    // that name it.
    std::snprintf(text, sizeof text,
                  "[%s]通信失败(无法将指令发送到加密机接口服务器)！加密机接口服务器%s无法连接"
                  "(设置NORIX_HSM_HOST、NORIX_HSM_PORT)。",
                  Step(stepName), server != nullptr ? server : "");
    ShowMessage(text);
}

void ShowHsmReceiveFailed(const char* stepName) {
    char text[512];
    std::snprintf(text, sizeof text, "[%s]通信失败(接收加密机接口服务器数据失败)！", Step(stepName));
    ShowMessage(text);
}

void ShowHsmRefused(const char* stepName, uint8_t errorCode) {
    char text[512];
    // The error code is printed as two lower-case hex digits, e.g. 0x1A as 1a.
    std::snprintf(text, sizeof text, "[%s]加密机加密指令失败,加密机返回的错误代码是:%02x.", Step(stepName), errorCode);
    ShowMessage(text);
}

void ShowHsmCardTransmitFailed(const char* stepName) {
    char text[512];
    std::snprintf(text, sizeof text, "[%s]加载密钥写卡指令失败！", Step(stepName));
    ShowMessage(text);
}

void ShowHsmCardRefused(const char* stepName, uint8_t sw1, uint8_t sw2) {
    char text[512];
    // The card's status word as two hex bytes, e.g. 6A 82 as 6a 82.
    std::snprintf(text, sizeof text, "[%s]加载密钥写卡密钥指令失败，错误代码为:%02x %02x.", Step(stepName), sw1, sw2);
    ShowMessage(text);
}
