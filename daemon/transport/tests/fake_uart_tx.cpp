// The link's output as the h5 tests see it: one byte string, or refused.

#include "link_sched.h"
#include "uart_drv.h"

std::vector<uint8_t> fake_wire;
bool fake_uart_refuse = false;

extern "C" bool UartDrv_Tx(const uint8_t *bytes, uint32_t count, uint32_t *sent)
{
    if (fake_uart_refuse) {
        *sent = 0;
        return false;
    }
    fake_wire.insert(fake_wire.end(), bytes, bytes + count);
    *sent = count;
    return true;
}
