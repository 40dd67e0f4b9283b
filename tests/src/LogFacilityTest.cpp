// The log facility against a recording logging library: registration, the two-step write, the
// scope tracer's pairing, and silence when the library or its operations are missing.

#include "LogFacility.h"
#include "CameraProxy.h"
#include "CaseDatabase.h"
#include "FakeWemlo.h"
#include "HostFakes.h"
#include "PluginDelvixSrv.h"
#include "ScopeTracer.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <stdexcept>

namespace {

// Every line written by `logging` after a reload (of the recording library behaving so, or of
// `library`) as "checks, writes, selector:text;...".
std::string written(const std::function<void()>& logging, const FakeWemloBehaviour& behaviour = {},
                    const char* library = FAKE_WEMLO_PATH)
{
    fakeWemloReset(behaviour), LogFacility::reload(library);
    logging();
    const auto [modules, checks, writes, lines] = fakeWemloState();
    std::string text = std::to_string(checks) + " checks " + std::to_string(writes) + " writes ";
    for (const auto& line : lines) {
        text += (&line == &lines.front() ? "" : ";") + std::to_string(line.selector) + ':' + line.text;
    }
    return text;
}

// Leaves the traced scope normally, or for 99 by an exception.
void traced(int path = 0)
{
    try {
        DELVIX_SCOPE_TRACE("Traced::function");
        path == 99 ? throw std::runtime_error("out by exception") : void();
    } catch (const std::runtime_error&) {
    }
}

// A camera directory whose teardown shows in the log.
struct LoggingCollector : FakeCollector
{
    ~LoggingCollector() override { DELVIX_LOG(LogFacility::LevelError, "%s", "collector released"); }
};

} // namespace

TEST(LogFacilityTest, WritesThroughTheLastModuleTracesEveryWayOutAndIsSilentWithoutAnOperation)
{
    int line = 0;
    // The fake hands out ids 7, 8, 9: DelvixSrv, registered third, got 9.
    EXPECT_EQ(written([&] {
                  line = __LINE__ + 1;
                  DELVIX_LOG(LogFacility::LevelError, "%s, %d", "X::f", 42);
                  DELVIX_LOG(LogFacility::LevelSetting, "%s", "setting");
              }),
              "2 checks 2 writes 2306:X::f, 42;2307:setting");
    EXPECT_EQ(std::pair(fakeWemloState().lines[0].line, fakeWemloState().registeredModules),
              std::pair(line, std::vector<std::string>{"CameraProxy", "TamsaRetriever", "DelvixSrv"}));
    EXPECT_NE(fakeWemloState().lines[0].sourcePath.find("LogFacilityTest.cpp"), std::string::npos);
    for (int path : {0, 2, 99}) {
        EXPECT_EQ(written([&] { traced(path); }),
                  "2 checks 2 writes 2309:Traced::function, Enter;2309:Traced::function, Leave")
            << path;
    }

    // A camera whose port cannot be used is named with the port before the client refuses the call.
    EXPECT_NE(written([] {
                  CameraProxy(std::make_shared<RecordingHttpClient>())
                      .sendPairTokenRequest({{"Name", "cam9"}, {"IP", "10.0.0.9"}, {"Port", 70000}});
              }).find("CameraProxy::get, camera cam9 has no usable port: 70000"),
              std::string::npos);

    // A refused check evaluates no argument and writes nothing. No register operation: the object
    // is still used, with module id 0. No check operation: nothing is asked or written. No write
    // operation: the line is dropped. A library without the entry point (the C runtime has none)
    // is silence.
    int evaluations = 0;
    const auto logging = [&] {
        DELVIX_LOG(LogFacility::LevelError, "%s", [&] { return ++evaluations, "kept"; }());
        traced();
    };
    EXPECT_EQ(written(logging, {1}), "3 checks 0 writes ");
    EXPECT_EQ(evaluations, 0); // its own statement, so that it is read after the logging
    EXPECT_EQ(written(logging, {0, true}),
              "3 checks 3 writes 2:kept;5:Traced::function, Enter;5:Traced::function, Leave");
    EXPECT_EQ(written(logging, {0, false, true}), "0 checks 0 writes ");
    EXPECT_EQ(written(logging, {0, false, false, true}), "3 checks 0 writes ");
    EXPECT_EQ(written(logging, {}, "libm.so.6"), "0 checks 0 writes ");
    // A vault made, written and read without a fault has nothing to say.
    const QTemporaryDir vault;
    EXPECT_EQ(written([&] { CaseDatabase(vault.path()).addCase("c", "1", "r"); }), "0 checks 0 writes ");
    written([] {});
}

TEST(LogFacilityTest, PluginTracesItsEntryPointsAndLeavesBeforeItsComponentsGo)
{
    TestTools tools;
    written([&] {
        PluginDelvixSrv plugin; // goes at the end of the logging, before the log is read
        plugin.setCameraInformationCollector(QSharedPointer<LoggingCollector>::create());
        plugin.InitialPluginBase(&tools), plugin.AllPluginLoaded();
    });
    std::string traces;
    for (const auto& line : fakeWemloState().lines) {
        const bool teardown = line.text.find("released") != std::string::npos;
        traces += line.selector == 2309 || teardown ? line.text + ";" : "";
    }
    EXPECT_EQ(traces, "PluginDelvixSrv::InitialPluginBase, Enter;PluginDelvixSrv::InitialPluginBase, Leave;"
                      "PluginDelvixSrv::~PluginDelvixSrv, Enter;PluginDelvixSrv::~PluginDelvixSrv, Leave;"
                      "collector released;");
}
