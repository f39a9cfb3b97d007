#pragma once

// Whether a certificate is valid now, by its dates alone. An expired
// certificate, or one not valid yet, is still served (clients decide, and
// a clock can be wrong), but the operator is told.

#include <ctime>
#include <string>

// "the certificate expired on 2024-01-31 23:59:59 UTC" or "the
// certificate is not valid before ...", empty when now lies within
// [not_before, not_after].
std::string certificate_date_warning(time_t not_before, time_t not_after, time_t now);
