// Simplified to traditional Chinese, one character for one character.
//
// Coverage: every simplified character that occurs in the system's own texts (messages, window
// and control texts, log texts) and has a different traditional form; 189 pairs. Characters
// whose traditional form depends on the word are given the form that a character-by-character
// mapping gives (复 -> 復, 余 -> 餘, 冲 -> 沖, 发 -> 發, 于 -> 於, 系 unchanged); characters that are written
// the same in both scripts, and every character not in the table, pass unchanged.
#include "platform/text/text.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace platform {

namespace {

// Sorted by the simplified character.
// clang-format off
constexpr std::pair<char16_t, char16_t> kTraditional[] = {
    {u'与', u'與'}, {u'业', u'業'}, {u'个', u'個'}, {u'为', u'為'}, {u'义', u'義'}, {u'乱', u'亂'}, {u'于', u'於'}, {u'产', u'產'},
    {u'从', u'從'}, {u'仓', u'倉'}, {u'会', u'會'}, {u'传', u'傳'}, {u'体', u'體'}, {u'余', u'餘'}, {u'储', u'儲'}, {u'党', u'黨'},
    {u'关', u'關'}, {u'内', u'內'}, {u'册', u'冊'}, {u'写', u'寫'}, {u'军', u'軍'}, {u'农', u'農'}, {u'冲', u'沖'}, {u'况', u'況'},
    {u'准', u'準'}, {u'几', u'幾'}, {u'划', u'劃'}, {u'则', u'則'}, {u'创', u'創'}, {u'删', u'刪'}, {u'别', u'別'}, {u'务', u'務'},
    {u'动', u'動'}, {u'区', u'區'}, {u'华', u'華'}, {u'单', u'單'}, {u'卫', u'衛'}, {u'厂', u'廠'}, {u'参', u'參'}, {u'双', u'雙'},
    {u'发', u'發'}, {u'号', u'號'}, {u'后', u'後'}, {u'听', u'聽'}, {u'启', u'啟'}, {u'员', u'員'}, {u'响', u'響'}, {u'团', u'團'},
    {u'块', u'塊'}, {u'处', u'處'}, {u'备', u'備'}, {u'复', u'復'}, {u'头', u'頭'}, {u'学', u'學'}, {u'宝', u'寶'}, {u'实', u'實'},
    {u'对', u'對'}, {u'寻', u'尋'}, {u'导', u'導'}, {u'将', u'將'}, {u'属', u'屬'}, {u'岚', u'嵐'}, {u'并', u'並'}, {u'库', u'庫'}, {u'应', u'應'},
    {u'开', u'開'}, {u'异', u'異'}, {u'张', u'張'}, {u'强', u'強'}, {u'录', u'錄'}, {u'态', u'態'}, {u'总', u'總'}, {u'恒', u'恆'}, {u'户', u'戶'},
    {u'执', u'執'}, {u'护', u'護'}, {u'报', u'報'}, {u'拟', u'擬'}, {u'择', u'擇'}, {u'换', u'換'}, {u'据', u'據'}, {u'撑', u'撐'},
    {u'数', u'數'}, {u'断', u'斷'}, {u'无', u'無'}, {u'旧', u'舊'}, {u'时', u'時'}, {u'显', u'顯'}, {u'暂', u'暫'}, {u'机', u'機'},
    {u'权', u'權'}, {u'条', u'條'}, {u'来', u'來'}, {u'构', u'構'}, {u'标', u'標'}, {u'检', u'檢'}, {u'没', u'沒'}, {u'测', u'測'},
    {u'渔', u'漁'}, {u'潜', u'潛'}, {u'澜', u'瀾'}, {u'状', u'狀'}, {u'电', u'電'}, {u'监', u'監'}, {u'盖', u'蓋'}, {u'码', u'碼'},
    {u'确', u'確'}, {u'离', u'離'}, {u'称', u'稱'}, {u'类', u'類'}, {u'级', u'級'}, {u'线', u'線'}, {u'组', u'組'}, {u'细', u'細'}, {u'终', u'終'},
    {u'经', u'經'}, {u'结', u'結'}, {u'给', u'給'}, {u'络', u'絡'}, {u'统', u'統'}, {u'维', u'維'}, {u'缓', u'緩'}, {u'编', u'編'},
    {u'网', u'網'}, {u'联', u'聯'}, {u'胁', u'脅'}, {u'节', u'節'}, {u'范', u'範'}, {u'获', u'獲'}, {u'营', u'營'}, {u'补', u'補'},
    {u'装', u'裝'}, {u'见', u'見'}, {u'规', u'規'}, {u'触', u'觸'}, {u'计', u'計'}, {u'认', u'認'}, {u'讯', u'訊'}, {u'记', u'記'},
    {u'许', u'許'}, {u'设', u'設'}, {u'证', u'證'}, {u'识', u'識'}, {u'诊', u'診'}, {u'试', u'試'}, {u'话', u'話'}, {u'询', u'詢'},
    {u'该', u'該'}, {u'误', u'誤'}, {u'请', u'請'}, {u'读', u'讀'}, {u'败', u'敗'}, {u'贸', u'貿'}, {u'费', u'費'}, {u'载', u'載'},
    {u'辑', u'輯'}, {u'输', u'輸'}, {u'过', u'過'}, {u'运', u'運'}, {u'还', u'還'}, {u'进', u'進'}, {u'远', u'遠'}, {u'连', u'連'},
    {u'迟', u'遲'}, {u'选', u'選'}, {u'逻', u'邏'}, {u'采', u'採'}, {u'释', u'釋'}, {u'钥', u'鑰'}, {u'钮', u'鈕'}, {u'钱', u'錢'},
    {u'销', u'銷'}, {u'锁', u'鎖'}, {u'错', u'錯'}, {u'长', u'長'}, {u'门', u'門'}, {u'闭', u'閉'}, {u'问', u'問'}, {u'间', u'間'},
    {u'阈', u'閾'}, {u'险', u'險'}, {u'须', u'須'}, {u'题', u'題'}, {u'额', u'額'}, {u'饮', u'飲'}, {u'驱', u'驅'}, {u'驻', u'駐'},
    {u'验', u'驗'}, {u'骤', u'驟'},
};
// clang-format on

constexpr bool IsSorted() {
    for (size_t i = 1; i < std::size(kTraditional); ++i)
        if (kTraditional[i - 1].first >= kTraditional[i].first) return false;
    return true;
}
static_assert(IsSorted(), "the table must stay sorted for the binary search");

}  // namespace

std::u16string ToTraditional(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out) {
        const auto it = std::lower_bound(std::begin(kTraditional), std::end(kTraditional), c,
                                         [](const auto& pair, char16_t key) { return pair.first < key; });
        if (it != std::end(kTraditional) && it->first == c) c = it->second;
    }
    return out;
}

}  // namespace platform
