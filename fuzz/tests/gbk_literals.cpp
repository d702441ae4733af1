// Awkward narrow literals, printed byte by byte in hexadecimal: built by gcc with GBK literals and
// by clang through clang-gbk++, the two programs must print the same lines.
#include <cstdio>

#define SAME(x) x
#define TEXT(x) #x

// clang-format off
const char* const kTexts[] = {
    "无法将指令发送到加密机接口服务器",
    "\x41" "中A" "\101文1",                    // escapes beside converted text, and concatenation
    "中\x31" "2",                               // a hexadecimal escape right after a converted character
    R"x(原(文)"\n
二)x",                                          // a raw literal over two lines
    reinterpret_cast<const char*>(u8"中文"),   // u8 stays UTF-8
    SAME("第" "二"),
    TEXT(卡号),                                 // made a literal by the preprocessor
    "卡号：%s,金额%d元\t",
    "\\中\"",
    "繁體字，「引号」—…①",
};
// clang-format on

int main() {
    for (const char* text : kTexts) {
        for (const char* p = text; *p; ++p) std::printf("%02x", static_cast<unsigned char>(*p));
        std::printf("\n");
    }
    const char quote = '\'';
    const int thousands = 1'000'000;
    const char gbk[] = "元";
    std::printf("%d %d %zu\n", quote, thousands, sizeof gbk);
    return 0;
}
