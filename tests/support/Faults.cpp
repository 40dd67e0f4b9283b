#include "Faults.h"

#include "TestWait.h"

#include <QCoreApplication>
#include <QProcess>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kChildSkipped = 77;

bool writeProcFile(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY);
    const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    return fd >= 0 && (::close(fd), ok);
}

std::atomic<int> g_ioCalls{0}, g_failingCall{0};

// Counts a write or sync of a file while a failure is asked for, and fails that one. Unarmed, the
// calls of every other test cost one load.
const auto failsNow = [] { return g_failingCall > 0 && ++g_ioCalls == g_failingCall && (errno = EIO, true); };

} // namespace

// The C library's calls, for the store's files (pwrite) and SQLite's (pwrite64): this program's
// definitions come before the library's.
extern "C" ssize_t pwrite(int fd, const void* data, size_t bytes, off_t offset)
{
    static const auto real = reinterpret_cast<decltype(&pwrite)>(::dlsym(RTLD_NEXT, "pwrite"));
    return failsNow() ? -1 : real(fd, data, bytes, offset);
}
extern "C" ssize_t pwrite64(int fd, const void* data, size_t bytes, off64_t offset)
{
    static const auto real = reinterpret_cast<decltype(&pwrite64)>(::dlsym(RTLD_NEXT, "pwrite64"));
    return failsNow() ? -1 : real(fd, data, bytes, offset);
}
extern "C" int fdatasync(int fd)
{
    static const auto real = reinterpret_cast<decltype(&fdatasync)>(::dlsym(RTLD_NEXT, "fdatasync"));
    struct stat status;
    // A folder's sync is left alone: SQLite ignores its failure, as some file systems cannot sync one.
    const bool folder = g_failingCall > 0 && ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
    return !folder && failsNow() ? -1 : real(fd);
}

bool failIoCall(int nth)
{
    const int calls = g_ioCalls.exchange(0), failing = g_failingCall.exchange(nth);
    return failing > 0 && calls >= failing;
}

void runInChild(const std::function<std::string()>& body)
{
    std::fflush(stdout);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string skip = body();
        std::printf("%s%s\n", skip.empty() ? "" : "skipped: ", skip.c_str());
        std::fflush(nullptr); // _exit flushes nothing
        ::_exit(!skip.empty() ? kChildSkipped : ::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == kChildSkipped) {
        GTEST_SKIP() << "the child could not make the fault (its reason is printed above)";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (see above)";
}

void runDisabledTestInChild(const char* filter, int limitMs)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_also_run_disabled_tests", "--gtest_filter=" + QString::fromLatin1(filter)});
    ASSERT_TRUE(child.waitForFinished(scaledMs(limitMs))) << filter << " did not finish";
    const QByteArray output = child.readAll();
    if (output.contains("[  SKIPPED ] 1 test")) {
        GTEST_SKIP() << output.constData();
    }
    EXPECT_TRUE(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 &&
                output.contains("[  PASSED  ] 1 test"))
        << output.constData();
}

std::string enterPrivateMountNamespace()
{
    if (::unshare(CLONE_NEWNS) != 0) {
        const int rootError = errno;
        const std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return std::string("no mount namespace: unshare(CLONE_NEWNS): ") + std::strerror(rootError) +
                   ", with a user namespace: " + std::strerror(errno);
        }
        writeProcFile("/proc/self/setgroups", "deny");
        if (!writeProcFile("/proc/self/uid_map", "0 " + uid + " 1") ||
            !writeProcFile("/proc/self/gid_map", "0 " + gid + " 1")) {
            return "cannot map the user into the new user namespace";
        }
    }
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
               ? std::string("cannot make the mounts private: ") + std::strerror(errno)
               : std::string();
}

std::string bindReadOnly(const std::string& path)
{
    const bool failed =
        ::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0;
    return failed ? "cannot make " + path + " read-only: " + std::strerror(errno) : std::string();
}

std::string killAtWrite(const std::function<void()>& body,
                        const std::function<bool(const std::string& path, bool entering)>& killHere)
{
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::raise(SIGSTOP);
        body();
        ::_exit(0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) {
        return "";
    }
    ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    const uint64_t writes[] = {SYS_write, SYS_pwrite64, SYS_writev, SYS_pwritev};
    long deliver = 0; // a signal meant for the child goes on to it
    std::string fd;   // of the write under way, empty for other calls
    while (::ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(deliver)) == 0 &&
           ::waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
        deliver = WSTOPSIG(status) == (SIGTRAP | 0x80) ? 0 : WSTOPSIG(status);
        __ptrace_syscall_info call{};
        char path[4096] = {};
        if (deliver || ::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof call, &call) <= 0) {
            continue;
        }
        const bool entering = call.op == PTRACE_SYSCALL_INFO_ENTRY;
        if (entering) {
            const bool write = std::find(writes, writes + 4, call.entry.nr) != writes + 4;
            fd = write ? "/proc/" + std::to_string(child) + "/fd/" + std::to_string(call.entry.args[0]) : "";
        }
        if (!fd.empty() && ::readlink(fd.c_str(), path, sizeof path - 1) > 0 && killHere(path, entering)) {
            ::kill(child, SIGKILL), ::waitpid(child, &status, 0);
            return path;
        }
    }
    return "";
}
