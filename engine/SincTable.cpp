#include "SincTable.h"

namespace brisquel
{
const SincTable& SincTable::instance()
{
    static SincTable table {};
    return table;
}
int SincTable::buildCount() { return 0; }
double besselI0 (double) { return 1.0; }
} // namespace brisquel
