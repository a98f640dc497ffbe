#include "app/KordoMain.h"

namespace arvane {

int runKordo(int, char**) { return 0; }

}  // namespace arvane
