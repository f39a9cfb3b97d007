/*
 * Decides whether compressed bytes save enough, in bytes and in percent of the raw size, to be
 * kept.
 */
#include "compression_gain.h"

bool twin_worth_keeping(uint64_t raw, uint64_t compressed, const min_gain& gain)
{
    // This also covers a raw size of zero, and it keeps the subtraction below from wrapping.
    if (compressed >= raw) {
        return false;
    }
    uint64_t saving = raw - compressed;
    // saving / raw >= percent / 100, without rounding
    return saving >= gain.bytes && saving * 100 >= raw * gain.percent;
}
