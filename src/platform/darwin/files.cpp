/*
 * Reads modification and change times of a stat result as nanoseconds since the epoch.
 */
#include "platform/files.h"

namespace kiln::platform {

namespace {
std::int64_t ns(const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }
}  // namespace

FileTimes fileTimes(const struct stat& st) { return {ns(st.st_mtimespec), ns(st.st_ctimespec)}; }

}  // namespace kiln::platform
