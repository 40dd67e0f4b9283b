// The local zone as the store gets it: read anew on each call, standard bias whatever the season.
// Libraries: nothing is looked up without a library (dlsym would search every loaded one). Cores:
// counted from /proc/cpuinfo where sysfs hides the CPU topology.

#include "PlatformHelper.h"
#include "Faults.h"
#include "TestFiles.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

// Where a container hides the CPU topology in sysfs, the physical cores are counted from /proc/cpuinfo:
// here one made up of two packages of two cores, each core with two threads, so that every field counts.
TEST(PlatformHelper, PhysicalCoresAreCountedFromCpuinfoWithoutSysfs)
{
    QString cpuinfo;
    for (int cpu = 0; cpu < 8; ++cpu) {
        cpuinfo += QString::asprintf("processor\t: %d\nphysical id\t: %d\ncore id\t\t: %d\n\n", cpu, cpu / 4,
                                     cpu / 2 % 2);
    }
    runInChild([&] {
        // The made-up file lives in the empty folder that hides the real topology.
        const char* file = "/sys/devices/system/cpu/cpuinfo";
        std::string why = enterPrivateMountNamespace();
        if (why.empty() && (::mount("none", "/sys/devices/system/cpu", "tmpfs", 0, nullptr) != 0 ||
                            !writeFile(file, cpuinfo.toLatin1()) ||
                            ::mount(file, "/proc/cpuinfo", nullptr, MS_BIND, nullptr) != 0)) {
            why = std::string("cannot replace the CPU topology: ") + std::strerror(errno);
        }
        EXPECT_TRUE(!why.empty() || PlatformHelper::physicalCoreCount() == 4);
        return why;
    });
}
