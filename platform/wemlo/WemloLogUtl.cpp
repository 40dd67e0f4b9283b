/*
 * A process-wide logger handed out through a table of function pointers whose context is one
 * Logger. A call site first calls check with a selector (level in the low byte, module id above
 * it) and its file and line. When check returns 0, the same thread then calls write, which formats
 * the message and prefixes a timestamp, level name, module name and file:line. Before output,
 * write hides secret values and escapes control characters. Lines are appended to the file named
 * by WEMLO_LOG_FILE, or to stderr when it is unset, empty or cannot be opened.
 */
#include "WemloLogUtl.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The value after a secret's name (in a query, a JSON text, a header: name=v, "name":"v",
// name: Bearer v) becomes ***. A scan, not a regular expression: lines can be long.
std::string hideSecrets(const std::string& text)
{
    static const char* const names[] = {"accesstoken", "access_token", "pairtoken", "pair_token",
                                        "token",       "password",     "passwd",    "authorization"};
    // tolower keeps the length, so offsets found in this lowercase copy also index the original
    // text, which is what gets copied out.
    std::string lower(text);
    for (char& c : lower) {
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    // The extra lower[j] test stops strchr from matching the set's terminating NUL.
    const auto skip = [&](size_t j, const char* set) {
        while (j < lower.size() && std::strchr(set, lower[j]) && lower[j]) {
            ++j;
        }
        return j;
    };
    std::string out;
    size_t copied = 0;
    for (size_t i = 0; i < lower.size(); ++i) {
        for (const char* name : names) {
            // Example: for "password": "abc", j moves past the closing quote and on to the ':'.
            // The value starts at 'a' and ends at the next quote, giving "password": "***".
            size_t j = skip(skip(i + std::strlen(name), "\"'"), " ");
            if (lower.compare(i, std::strlen(name), name) != 0 || j >= lower.size() ||
                (lower[j] != '=' && lower[j] != ':')) {
                continue;
            }
            j = skip(j + 1, " \"'");
            // A Bearer or Basic prefix stays visible, so "Authorization: Bearer xyz" becomes
            // "Authorization: Bearer ***".
            for (const char* scheme : {"bearer ", "basic "}) {
                j += lower.compare(j, std::strlen(scheme), scheme) == 0 ? std::strlen(scheme) : 0;
            }
            size_t end = j;
            while (end < lower.size() && !std::strchr("&\"',;} \t\r\n", lower[end])) {
                ++end;
            }
            // An empty value leaves the text unchanged. Setting i to end - 1 lets the loop's ++i
            // resume right after the hidden value.
            if (end > j) {
                out.append(text, copied, j - copied).append("***");
                copied = end;
                i = end - 1;
                break;
            }
        }
    }
    return out.append(text, copied, std::string::npos);
}

// A logged text as it goes into the file: no secrets, and control characters written as escapes,
// so that no value can end its line and forge the next one.
std::string loggable(const char* text)
{
    std::string out;
    for (const unsigned char c : hideSecrets(text)) {
        // Bytes of 0x80 and above pass through unchanged, so UTF-8 text survives. Any other
        // control byte such as 0x1b becomes \x1b.
        if (c >= 0x20 && c != 0x7f) {
            out += char(c);
        } else if (c == '\n' || c == '\r' || c == '\t') {
            out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        }
    }
    return out;
}

// Levels run from 1 (FATAL) to 5 (TRACE). Any other value prints as LEVEL.
const char* levelName(int level)
{
    switch (level) {
    case 1:
        return "FATAL";
    case 2:
        return "ERROR";
    case 3:
        return "NOTE";
    case 4:
        return "INFO";
    case 5:
        return "TRACE";
    default:
        return "LEVEL";
    }
}

class Logger
{
public:
    Logger()
    {
        if (const char* level = std::getenv("WEMLO_LOG_LEVEL")) {
            m_threshold = std::atoi(level);
        }
        if (const char* path = std::getenv("WEMLO_LOG_FILE"); path && *path) {
            m_file = std::fopen(path, "a");
        }
        if (!m_file) {
            m_file = stderr;
        }
    }

    // Ids start at 1, so write finds a module's name at index id - 1. A name registered twice gets
    // two ids.
    int registerModule(const char* name, int* idOut)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_modules.emplace_back(name ? name : "");
        if (idOut) {
            *idOut = static_cast<int>(m_modules.size());
        }
        return 0;
    }

    // Example: selector 0x0302 is module 3 at level 2 (ERROR). A return of 1 tells the caller to
    // skip write, and a return of 0 leaves the call site in this thread's t_pending for write to
    // use.
    int check(int selector, const char* path, int line)
    {
        const int level = selector & 0xff;
        if (level > m_threshold) {
            return 1;
        }
        t_pending = {selector, path, line};
        return 0;
    }

    void write(const char* format, va_list args)
    {
        char stackBuffer[1024];
        std::vector<char> heapBuffer;
        char* text = stackBuffer;
        va_list copy;
        va_copy(copy, args);
        // vsnprintf consumes its va_list, so the first pass measures the output on a copy. Only a
        // message of 1024 bytes or more is formatted a second time from args, into a heap buffer.
        const int needed = std::vsnprintf(stackBuffer, sizeof stackBuffer, format, copy);
        va_end(copy);
        if (needed < 0) {
            return;
        }
        if (static_cast<size_t>(needed) >= sizeof stackBuffer) {
            heapBuffer.resize(static_cast<size_t>(needed) + 1);
            std::vsnprintf(heapBuffer.data(), heapBuffer.size(), format, args);
            text = heapBuffer.data();
        }

        // Pending is cleared after each use, so a write without a preceding check prints LEVEL, -,
        // ?:0.
        const Pending pending = t_pending;
        t_pending = {};
        const auto now = std::chrono::system_clock::now();
        const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
        const int millis = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
        std::tm local{};
        localtime_r(&seconds, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        const char* file = pending.path ? std::strrchr(pending.path, '/') : nullptr;
        file = file ? file + 1 : (pending.path ? pending.path : "?");

        // The mutex is held only for the module lookup and the output. This keeps lines from
        // interleaving, and each line is flushed at once.
        std::lock_guard<std::mutex> lock(m_mutex);
        const int module = pending.selector >> 8;
        const char* moduleName = module > 0 && static_cast<size_t>(module) <= m_modules.size()
                                     ? m_modules[module - 1].c_str()
                                     : "-";
        std::fprintf(m_file, "%s.%03d %s %s %s:%d %s\n", stamp, millis, levelName(pending.selector & 0xff),
                     moduleName, file, pending.line, loggable(text).c_str());
        std::fflush(m_file);
    }

private:
    struct Pending
    {
        int selector = 0;
        const char* path = nullptr;
        int line = 0;
    };
    static thread_local Pending t_pending;

    std::mutex m_mutex; // guards m_modules and the writes to m_file
    std::vector<std::string> m_modules;
    std::FILE* m_file = nullptr;
    // The default of 3 logs FATAL, ERROR and NOTE. atoi turns a non-numeric WEMLO_LOG_LEVEL into
    // 0, which silences every level.
    int m_threshold = 3;
};

thread_local Logger::Pending Logger::t_pending;

int registerModuleOp(void* context, int, const char* name, int* idOut)
{
    return static_cast<Logger*>(context)->registerModule(name, idOut);
}

int checkOp(void* context, int selector, int, const char* path, int line)
{
    return static_cast<Logger*>(context)->check(selector, path, line);
}

void writeOp(void* context, const char* format, va_list args)
{
    static_cast<Logger*>(context)->write(format, args);
}

} // namespace

extern "C" int LogTrace_GetGlobalObject(int, WemloLogObject** logObjectOut)
{
    // Built once, on first use, and kept for the life of the process: callers hold the
    // pointer without owning it.
    static Logger logger;
    // Each operation casts the context back to the single static logger.
    static WemloLogObject object = [] {
        WemloLogObject o{};
        o.context = &logger;
        o.registerModule = registerModuleOp;
        o.check = checkOp;
        o.write = writeOp;
        return o;
    }();
    if (logObjectOut) {
        *logObjectOut = &object;
    }
    return 0;
}
