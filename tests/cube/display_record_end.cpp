// Brings the display up as the interactive run does (kms_open; the whole
// screen marked written, as priming does; kms_show) and then lets the record
// end without kms_close: its owners alone must give everything back, newest
// first, whichever step failed. Prints nothing; exits 0 when our framebuffer
// was shown, 1 otherwise.
#include "kms.h"

#include <cstdint>

int main() {
    cube::KmsDisplay display;
    if (cube::kms_open(display) != 0)
        return 1;
    cube::kms_mark_dirty(display, 0, 0, static_cast<int32_t>(display.scanout.width),
                         static_cast<int32_t>(display.scanout.height));
    return cube::kms_show(display) == 0 ? 0 : 1;
}
