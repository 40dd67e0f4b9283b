#include "FakeWemlo.h"

#include "WemloLogUtl.h"

#include <cstdio>
#include <mutex>

namespace {

std::mutex g_mutex; // guards everything below
FakeWemloState g_state;
FakeWemloBehaviour g_behaviour;
int g_nextModuleId = 7; // not 1, so tests see that the facility uses what it was given
thread_local FakeWemloLine t_pending;
int g_context = 0;
WemloLogObject g_object{};

int registerOp(void*, int, const char* name, int* idOut)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.registeredModules.emplace_back(name ? name : "");
    *idOut = g_nextModuleId++;
    return 0;
}

int checkOp(void*, int selector, int, const char* path, int line)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_state.checkCalls;
    t_pending = FakeWemloLine{selector, path ? path : "", line, {}};
    return g_behaviour.checkResult;
}

void writeOp(void*, const char* format, va_list args)
{
    char buffer[4096];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_state.writeCalls;
    g_state.lines.emplace_back(t_pending).text = buffer;
}

} // namespace

void fakeWemloReset(const FakeWemloBehaviour& behaviour)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state = FakeWemloState{};
    g_behaviour = behaviour;
    g_nextModuleId = 7;
}

FakeWemloState fakeWemloState()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_state;
}

std::string fakeWemloErrors()
{
    std::string text;
    for (const FakeWemloLine& line : fakeWemloState().lines) {
        text += line.selector % 256 == 2 ? line.text + ";" : ""; // 2: the facility's error level
    }
    fakeWemloReset();
    return text;
}

extern "C" WEMLO_EXPORT int LogTrace_GetGlobalObject(int, WemloLogObject** logObjectOut)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_object = WemloLogObject{};
    g_object.context = &g_context;
    g_object.registerModule = g_behaviour.nullRegister ? nullptr : registerOp;
    g_object.check = g_behaviour.nullCheck ? nullptr : checkOp;
    g_object.write = g_behaviour.nullWrite ? nullptr : writeOp;
    *logObjectOut = &g_object;
    return 0;
}
