/*
 * Gives error boxes one fixed title and passes on their result.
 */
#include "dialogs/dialogs.h"

#include "dialog/dialog.h"

namespace dialogs {

common::Error ShowErrorDialog(const std::string& message) {
  return dialog::Error("Launcher Installer Error", message);
}

}  // namespace dialogs
