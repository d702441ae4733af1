// Qt driver of the message layer: each box is a modal QMessageBox with the style's buttons and
// icon, shown on the GUI thread (a call from another thread waits there for the answer). The GUI
// programs install it at start-up; tests keep the scripted driver instead.
#pragma once

#include "platform/msgbox/msgbox.h"

namespace platform {

class QtMessageDriver : public MessageDriver {
public:
    int Show(const MessageRequest& request) override;
};

// Makes the Qt driver the driver of the process.
void InstallQtMessageDriver();

}  // namespace platform
