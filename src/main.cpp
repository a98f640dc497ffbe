#include "app/KordoMain.h"

#ifdef KORDO_JEMALLOC_LINKED
// Start-up builds and drops large transient structures (the project
// document's copies, the first source-control commit); without its
// background thread jemalloc returns their pages only when the thread that
// freed them allocates again, so an idle gateway kept them resident for good.
extern "C" {
const char* malloc_conf = "background_thread:true";
}
#endif

int main(int argc, char** argv) { return arvane::app::runKordo(argc, argv); }
