#include "app/KordoMain.h"

int main(int argc, char** argv) { return arvane::app::runKordo(argc, argv); }
