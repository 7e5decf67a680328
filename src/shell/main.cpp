#include "shell/app.h"

#include <new>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    try {
        return tandrel::RunProgram();
    } catch (const std::bad_alloc&) {
        return 1; // out of memory before the main window was up
    }
}
