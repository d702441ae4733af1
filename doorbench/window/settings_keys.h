// The keys of the settings file "Lanscout.ini", in the order start-up reads them, with the control
// that shows each value, its default, and its place in the order in which closing writes them.
// Some keys serve two controls (one control is filled more than once; a key is written twice, the
// second control last), as the file has always held them; where the values differ, the first control
// also has a key of its own.
#pragma once

#include <span>

namespace doorbench {

struct SettingKey {
    const char* section;
    const char* key;
    const char* control;            // an edit, or the check box CheckBox3 ("1" = checked)
    const char16_t* default_value;  // applies only while the key is missing
    int save_rank;                  // position in the order of writing on close
    // A key of the control's own in the same section, read in preference when the file holds it and
    // written after the shared one (which older copies read and which stays written for them).
    const char* own_key = nullptr;
};

std::span<const SettingKey> SettingKeys();

}  // namespace doorbench
