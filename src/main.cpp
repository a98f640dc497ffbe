#include "app/KordoMain.h"

int main(int argc, char** argv) { return arvane::runKordo(argc, argv); }
