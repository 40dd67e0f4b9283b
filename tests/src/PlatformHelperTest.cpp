// The local zone as the store gets it: read anew on each call, standard bias whatever the season.
// Libraries: nothing is looked up without a library (dlsym would search every loaded one). Cores:
// the same count with the CPU topology hidden.

#include "PlatformHelper.h"
#include "Faults.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/mount.h>

TEST(PlatformHelper, LocalZoneFollowsTheZoneOfTheMomentAndNoLibraryHasSymbols)
{
    const char* previous = std::getenv("TZ");
    const std::string saved = previous ? previous : "";
    // Biases count west as positive. Dublin marks its winter as daylight time (negative saving):
    // its standard time is still the smaller offset, as on Windows.
    for (const auto& [zone, bias] :
         {std::pair{"Europe/Dublin", 0}, std::pair{"Europe/Berlin", -60}, std::pair{"America/New_York", 300},
          std::pair{"Australia/Sydney", -600}, std::pair{"Asia/Kolkata", -330}, std::pair{"UTC", 0}}) {
        ::setenv("TZ", zone, 1);
        const PlatformHelper::LocalZone local = PlatformHelper::localZone();
        const std::time_t now = std::time(nullptr);
        std::tm parts = {};
        ::localtime_r(&now, &parts);
        EXPECT_EQ(std::pair(local.standardBiasMinutes, local.daylightNow),
                  std::pair(bias, parts.tm_gmtoff != -bias * 60L))
            << zone;
    }
    previous ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(PlatformHelper::loadLibrary("no-such.dll"), nullptr);
    EXPECT_EQ(PlatformHelper::resolveSymbol(nullptr, "malloc"), nullptr);
}

// Where a container hides the CPU topology in sysfs, the physical cores are counted from /proc/cpuinfo,
// to the same number.
TEST(PlatformHelper, PhysicalCoresCountTheSameWithoutSysfs)
{
    const int cores = PlatformHelper::physicalCoreCount();
    if (!readFile("/proc/cpuinfo").contains("core id")) {
        GTEST_SKIP() << "/proc/cpuinfo names no cores here";
    }
    runInChild([&] {
        std::string why = enterPrivateMountNamespace();
        if (why.empty() && ::mount("none", "/sys/devices/system/cpu", "tmpfs", 0, nullptr) != 0) {
            why = std::string("cannot hide the CPU topology: ") + std::strerror(errno);
        }
        EXPECT_TRUE(!why.empty() || PlatformHelper::physicalCoreCount() == cores) << cores;
        return why;
    });
}
