#pragma once
// A logging library for tests: the real object layout and entry point, recording every call
// so tests can see exactly what the log facility did. Loaded by the facility by path and
// linked by the test for these inspection functions (one copy in the process).

#include <string>
#include <vector>

struct FakeWemloLine
{
    int selector = 0;
    std::string sourcePath;
    int line = 0;
    std::string text;
};

struct FakeWemloState
{
    std::vector<std::string> registeredModules; // in order of registration
    int checkCalls = 0, writeCalls = 0;
    std::vector<FakeWemloLine> lines;
};

// What the library does until the next reset: the check operation's answer (0 = write the
// line), and which operations the next LogTrace_GetGlobalObject hands out null.
struct FakeWemloBehaviour
{
    int checkResult = 0;
    bool nullRegister = false, nullCheck = false, nullWrite = false;
};

// Clears the recording and sets the behaviour.
void fakeWemloReset(const FakeWemloBehaviour& behaviour = {});
FakeWemloState fakeWemloState();
// The error lines recorded since the last reset, each ended by ';'; then resets.
std::string fakeWemloErrors();
