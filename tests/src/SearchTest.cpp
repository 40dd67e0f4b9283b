// Attribute and re-identification search over a real store holding a few hand-made objects: which
// requests find which objects with which fields, failures and stops of the worker, the scheduler's
// order and stops, and the stop commands through Request.
#include "AttributeRetriever.h"
#include "DelvixKeys.h"
#include "FakeWemlo.h"
#include "HostFakes.h"
#include "JsonVariantReader.h"
#include "LogFacility.h"
#include "PluginDelvixSrv.h"
#include "ReplyRecorder.h"
#include "SearchStore.h"
#include "StoreFixture.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <thread>

namespace {

constexpr uint32_t T = 1700000000; // seconds
int g_clients[2];
void *const kA = &g_clients[0], *const kB = &g_clients[1];
using Ids = std::vector<qulonglong>;

// 512 floats along one axis: vectors of different axes score 0, of one axis 1; or along `width`
// axes from it, which score exactly 0.5 against one of them when there are four. As the store takes
// them, or as a request's list of float variants.
template <typename Vector = std::vector<float>>
Vector axis(int index, int width = 1)
{
    Vector vector(512, 0.0f);
    std::fill_n(vector.begin() + index, width, 1.0f);
    return vector;
}
const auto axisList = [](int index) { return axis<QVariantList>(index); };
const auto here = [] { return QString::number(quintptr(QThread::currentThreadId())); };

// The worker's callback into a reply recorder: payload the record, message the calling thread.
struct Hits : ReplyRecorder
{
    std::function<bool(bool, const QVariantMap&)> before = [](bool, const QVariantMap&) { return false; };
    std::atomic<bool> paused{false}, proceed{false}; // `before` true: pause there until `proceed`
    AttributeQueryWorker::Callback worker()
    {
        return [this, reply = callback()](bool finished, const QVariantMap& record) {
            before(finished, record) && (paused = true, waitFor([this] { return proceed.load(); }));
            reply(finished, QString(), here(), record);
        };
    }
    Ids ids() const
    {
        Ids ids;
        for (const QVariant& hit : progress()) {
            ids.push_back(hit.toMap().value(KEY_OBJECT_ID).toULongLong());
        }
        return ids;
    }
    // A final call, the last (so the only one), with an empty record.
    bool endedOnce() const { return last().final && last().payload.toMap().isEmpty(); }
};

QVariantMap request(const QVariantMap& extra = {}, const QStringList& locations = {"Loc1"})
{
    QVariantMap params{{"startTimestamp", T * 1000ull}, {"endTimestamp", (T + 3600) * 1000ull}};
    params.insert(extra), params.insert("locIDList", locations);
    return params;
}

// The first `count` of the 300 people at Loc3, one a second from T + 1000.
QVariantMap crowd(int count)
{
    return request({{"startTimestamp", (T + 1000) * 1000ull}, {"endTimestamp", (T + 999 + count) * 1000ull}},
                   {"Loc3"});
}

struct SearchTest : storetest::StoreFixture
{
    // Loc1: person 1 walks through the zone and across the line x = 0.5, person 2 stays in the
    // zone, vehicle 3 has a plate, 9 is outside the hour. Loc2: person 4, the body of person 1 and a
    // face that scores exactly the threshold against person 1's.
    // Loc3: 300 people without vectors, one a second from T + 1000.
    void SetUp() override
    {
        StoreFixture::SetUp();
        // clang-format off
        ASSERT_EQ(put(1, {
            {1, "Human", T + 10, T + 20, R"({"Age":"adult","Gender":1,"Accessories":[1],"UpperColor":[2,3],"LowerColor":[4]})",
             {{0.1, 0.5}, {0.4, 0.5}, {0.6, 0.5}, {0.9, 0.5}}, axis(0), axis(1)},
            {2, "Human", T + 30, T + 100, R"({"Gender":2,"UpperColor":[5]})", {{0.45, 0.45}, {0.46, 0.5}, {0.45, 0.55}},
             axis(2), axis(3), true},
            {3, "Vehicle", T + 50, T + 60, R"({"Type":1,"Color":[4],"PlateNumber":"AB123"})", {{0.9, 0.9}}, {}, {}, false, "AB123"},
            {9, "Human", T + 5000, T + 5001}}), 4);
        // clang-format on
        ASSERT_EQ(put(2, {{4, "Human", T + 15, T + 16, R"({"Gender":1})", {}, axis(0), axis(1, 4)}}), 1);
        std::vector<storetest::ObjectSpec> people;
        for (uint32_t i = 0; i < 300; ++i) {
            people.push_back({100 + i, "Human", T + 1000 + i, T + 1000 + i});
        }
        ASSERT_EQ(put(3, people), 300);
        worker->setTamsa(store), retriever->setAttributeRetriever(worker);
    }

    // The store's call counts, then the error lines logged since the last call (through the recording
    // logging library), each ended by ';'.
    std::string countsAndErrors() { return store->counts() + ";" + fakeWemloErrors(); }

    Ids find(const QVariantMap& params)
    {
        Hits hits;
        worker->query(params, hits.worker());
        EXPECT_TRUE(hits.endedOnce());
        return hits.ids();
    }

    std::shared_ptr<SearchStore> store = std::make_shared<SearchStore>(storagePath());
    std::shared_ptr<AttributeQueryWorker> worker = std::make_shared<AttributeQueryWorker>();
    std::unique_ptr<AttributeRetriever> retriever = std::make_unique<AttributeRetriever>();
};

} // namespace

TEST_F(SearchTest, RequestsFindTheirObjectsWithTheirStoredFields)
{
    // The store is opened with its documented initialisation record (sizes and versions, the rest 0).
    QByteArray record = QByteArray::fromHex("c0021300050000000100").leftJustified(704, '\0');
    EXPECT_EQ(TamsaWrapper::initRecord(), record.replace(668, 1, "\x01"));
    const auto rule = [](const QString& type, const char* trace, int direction) -> QVariantMap {
        return {{"ruleInfo",
                 QVariantMap{{"type", type}, {"trace", trace}, {"duration", 30}, {"direction", direction}}}};
    };
    const char *const zone = "[[0.3,0.3],[0.7,0.3],[0.7,0.7],[0.3,0.7]]", *const line = "[[0.5,0],[0.5,1]]";
    // Milliseconds are cut to seconds: 20.999 s overlaps person 1, 29.999 s ends before person 2.
    const QVariantMap msSpan{{"startTimestamp", T * 1000ull + 20999}, {"endTimestamp", T * 1000ull + 29999}};
    const std::vector<std::tuple<const char*, QVariantMap, Ids>> rows{
        {"in time order", request(), {1, 2, 3}},
        {"two locations merged by time", request({}, {"Loc1", "", "Loc2"}), {1, 4, 2, 3}},
        {"unsorted: location by location", request({{"doNotSort", true}}, {"Loc2", "Loc1"}), {4, 1, 2, 3}},
        {"descending", request({{"descending", true}}), {3, 2, 1}},
        {"ms window", request(msSpan), {1}},
        {"end beyond 32 bits", request({{"endTimestamp", (1ull << 32) * 1000 + 5000}}), {1, 2, 3, 9}},
        {"start before the epoch", request({{"startTimestamp", -1}}), {1, 2, 3}},
        {"end before the epoch", request({{"endTimestamp", -5000}}), {}},
        {"primary person attribute", request({{"humanInfo", R"({"Gender":1})"}}, {"Loc1", "Loc2"}), {1, 4}},
        {"other person attribute", request({{"humanInfo", R"({"UpperColor":[5]})"}}), {2}},
        {"both kinds must hold", request({{"humanInfo", R"({"Gender":1,"UpperColor":[5]})"}}), {}},
        {"vehicle", request({{"vehicleInfo", R"({"Type":1,"Color":[4],"PlateNumber":"AB1"})"}}), {3}},
        {"plate pattern", request({{"plateNumber", "ab*"}}), {3}},
        {"intrusion", request(rule("intrusion", zone, 0)), {1, 2}},
        {"loitering", request(rule(KEY_LOITERING, zone, 0)), {2}},
        {"line crossed positive to negative", request(rule(KEY_LINE_CROSSING, line, 2)), {1}},
        {"line not crossed the other way", request(rule(KEY_LINE_CROSSING, line, 1)), {}},
        {"a direction counts only for a line", request(rule("intrusion", line, 1)), {1}},
        {"body vector", request({{"feature", axisList(0)}}), {1}},
        {"face vector", request({{"faceFeature", axisList(1)}}), {1}},
    };
    for (const auto& [name, params, expected] : rows) {
        EXPECT_EQ(find(params), expected) << name;
    }

    // The hits carry the stored fields.
    Hits hits;
    worker->query(request(), hits.worker());
    QByteArrayList texts;  // each hit as compact JSON, its vectors as the axis they lie on
    for (int i : {0, 2}) { // the person with a face crop and the vehicle
        QVariantMap map = hits.progress().at(i).toMap();
        for (const QString& key : {KEY_FEATURE, KEY_FACE_FEATURE}) {
            map.contains(key) ? void(map[key] = map[key].toList().indexOf(QVariant(1))) : void();
        }
        texts << QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
    }
    EXPECT_EQ(texts.join(',').toStdString(),
              R"({"endTimestamp":1700000020000,"faceFeature":1,"faceImage":"ZmFjZQ","feature":0,)"
              R"("locID":"Loc1","objImage":"aW1hZ2U1","objType":"Human","objectAccessories":[1],)"
              R"("objectAge":"adult","objectGender":1,"objectID":1,"objectLowerColor":[4],)"
              R"("objectUpperColor":[2,3],"objectVehicleColor":[],"objectVehicleType":"",)"
              R"("startTimestamp":1700000010000,"trajectory":[{"x":0.1,"y":0.5},{"x":0.4,"y":0.5},{"x":0.6,)"
              R"("y":0.5},{"x":0.9,"y":0.5}]},{"endTimestamp":1700000060000,"feature":-1,"locID":"Loc1",)"
              R"("objImage":"aW1hZ2U3","objType":"Vehicle","objectAccessories":[],"objectAge":"",)"
              R"("objectGender":"","objectID":3,"objectLowerColor":[],"objectUpperColor":[],)"
              R"("objectVehicleColor":[4],"objectVehicleType":1,"plateImage":"cGxhdGU",)"
              R"("plateNumber":"AB123","startTimestamp":1700000050000,"trajectory":[{"x":0.9,"y":0.9}]})");
}

TEST_F(SearchTest, AtMost201HitsAndFailuresAndStopsEndWithTheFinalCallOnly)
{
    LogFacility::reload(FAKE_WEMLO_PATH); // each failure leaves its line, a search that ends well none
    const Ids many = find(crowd(300));
    EXPECT_EQ(QString("%1 %2").arg(many.size()).arg(many.empty() ? 0 : many.back()), "201 300");
    EXPECT_EQ(find(crowd(3)).size(), 3u);
    EXPECT_EQ(countsAndErrors(), "firsts 2 opens 2 closes 2 releases 2 aborts 0 stale 0;");
    store->firstStatus = TAMSA_E_BAD_QUERY; // nothing is opened, nothing closed
    EXPECT_EQ(find(crowd(3)), Ids{});
    EXPECT_EQ(countsAndErrors(), "firsts 3 opens 2 closes 2 releases 3 aborts 0 stale 0;"
                                 "AttributeQueryWorker::query, GetObjectMetaInfoFirst error: 80431907;");
    // A failing initialisation is only logged; a failing Next keeps the hits so far.
    store->firstStatus = 0, store->initStatus = TAMSA_E_NO_STORAGE_PATH, store->failNextAfter = 2;
    EXPECT_EQ(find(crowd(5)), (Ids{100, 101}));
    EXPECT_EQ(countsAndErrors(), "firsts 4 opens 3 closes 3 releases 4 aborts 0 stale 0;"
                                 "AttributeQueryWorker::getObjectMetaInfoFirst, m_tamsa->initDatabase failed;"
                                 "AttributeQueryWorker::query, GetObjectMetaInfoNext error: 80431903;");
    // A stop before the search begins ends it with no hits, and is then used up.
    store->failNextAfter = -1;
    const quint64 first = worker->searchGeneration();
    EXPECT_TRUE(worker->stop(first) && find(crowd(50)).empty() && !worker->stop(first) &&
                find(crowd(50)).size() == 50u);
}

TEST_F(SearchTest, ReIdSearchesEveryLocationOnItsOwn)
{
    // An empty entry leaves no location: no store search for it, the others go on. The person
    // conditions and a rule do not count; scores are as the store gave them.
    const QVariantMap params =
        request({{"feature", axisList(0)},
                 {"faceFeature", axisList(1)},
                 {"humanInfo", R"({"Gender":2})"},
                 {"ruleInfo", QVariantMap{{"type", "intrusion"}, {"trace", "[[0.9,0.9],[1,0.9],[1,1]]"}}}},
                {"Loc2", "", "Loc1", "Loc3"});
    Hits serial, scoredHere, faceOnly, partial, parallel;
    worker->setParallel(false), worker->reId(params, serial.worker());
    ASSERT_EQ(serial.ids(), (Ids{4, 1})); // in list order
    const QVariantMap person = serial.progress()[1].toMap();
    EXPECT_EQ(QVariantList({serial.endedOnce(), serial.replies().front().message == here(),
                            int(store->firsts), person.value(KEY_SCORE), person.value(KEY_FACE_SCORE)}),
              QVariantList({true, true, 3, 1.0f, 1.0f}));
    // Hits the store left unscored are scored here, alike.
    store->unscored = true, worker->reId(params, scoredHere.worker());
    ASSERT_EQ(scoredHere.ids(), serial.ids());
    for (size_t i = 0; i < 2; ++i) { // the same hits, but for an empty face feature
        QVariantMap hit = scoredHere.progress().at(i).toMap();
        hit.remove(hit.value(KEY_FACE_FEATURE).isNull() ? KEY_FACE_FEATURE : QString());
        EXPECT_EQ(hit, serial.progress().at(i).toMap());
    }
    // Person 4's face scores exactly the threshold, a hit; its body, not asked for, scores 0.
    worker->reId(request({{"faceFeature", axisList(1)}}, {"Loc1", "Loc2"}), faceOnly.worker());
    ASSERT_EQ(faceOnly.ids(), (Ids{1, 4}));
    EXPECT_EQ(faceOnly.progress()[1].toMap().value(KEY_SCORE), QVariant(0.0f));
    // One store search over every location at once, hits only: its caller ends it.
    store->unscored = false, worker->partialReIdSearch(params, partial.worker());
    EXPECT_EQ(std::pair(partial.ids(), partial.replies().size()), std::pair(Ids{1, 4}, size_t(2)));
    partial.worker()(true, {});
    // Parallel: the hits from the pool's threads, the final call on the caller's after all of them.
    worker->setParallel(true), worker->setPeriods(3), worker->reId(params, parallel.worker());
    EXPECT_EQ(QVariantList({int(parallel.ids().size()), parallel.endedOnce(),
                            parallel.replies().front().message == here(), parallel.last().message == here()}),
              QVariantList({2, true, false, true}));
    // Every search is off the stop list once it is closed.
    worker->stop();
    EXPECT_EQ(store->staleAborts + store->opens - store->closes, 0);
}

TEST_F(SearchTest, StopDuringReIdEndsEveryLocation)
{
    store->holdUntilAbort = true, worker->setPeriods(3);
    Hits held;
    std::thread search([&] { worker->reId(request({}, {"Loc1", "Loc2", "Loc3"}), held.worker()); });
    EXPECT_TRUE(waitFor([&] { return store->held == 3; }));
    worker->stop(), search.join();
    EXPECT_EQ(QVariantList({held.endedOnce(), int(held.ids().size()), int(store->aborts), int(store->closes),
                            int(store->staleAborts)}),
              QVariantList({true, 0, 3, 3, 0}));
}

TEST_F(SearchTest, ScoresAndZones)
{
    // The candidate's tail is ignored, a short candidate, NaN or infinity scores 0, never negative.
    const std::vector<std::tuple<std::vector<float>, QVariantList, float>> rows{
        {{3, 4}, {4, 3}, 0.96f}, {{1, 0}, {1, 0, 5}, 1},     {{1, 1}, {1}, 0},
        {{0, 0}, {0, 0}, 1},     {{0, 0}, {1, 0}, 0},        {{1, 0}, {-1, 0}, 0},
        {{1, 0}, {NAN, 0}, 0},   {{INFINITY, 1}, {1, 1}, 0}, {{1, 1}, {"x", 1}, std::sqrt(0.5f)}};
    for (const auto& [a, b, score] : rows) {
        EXPECT_NEAR(worker->getScore(a, b, int(a.size())), score, 1e-6) << b.size();
    }
    // The standard bias in quarter hours from 48, truncated toward zero.
    const auto zone = &AttributeQueryWorker::makeTZDS;
    EXPECT_EQ(std::vector<int>({zone(-480, false).wZone, zone(-330, true).wZone, zone(300, true).wDaylight}),
              std::vector<int>({16, 26, 1}));
}

// ---- the scheduler: one search at a time, in arrival order ----------------------------------

TEST_F(SearchTest, QueuedSearchesRunInOrderAndStopsEarlyOrLateReachTheirOwn)
{
    Hits running, anonymous, sameClient, cancelled, first, second;
    running.before = [](bool finished, auto& hit) { return !finished && hit.value(KEY_OBJECT_ID) == 101; };
    std::atomic<bool> early{false}; // a search called back before the one ahead of it ended
    const auto after = [&](const Hits& ahead) {
        return [&](bool, const QVariantMap&) { return (early = early || !ahead.finalCount()), false; };
    };
    anonymous.before = after(running), sameClient.before = after(anonymous);
    retriever->query(kA, crowd(300), running.worker());
    ASSERT_TRUE(waitFor([&] { return running.paused.load(); }));
    // A null identifier is a search like any other, and a stop for it stops nothing.
    retriever->query(nullptr, crowd(5), anonymous.worker());
    retriever->query(kA, crowd(300), sameClient.worker());
    retriever->reId(kB, crowd(300), cancelled.worker());
    EXPECT_TRUE(retriever->hasNextTask()); // three wait behind the running one
    retriever->stop(nullptr);
    // A queued search is answered at once, on the stopping thread.
    retriever->stop(kB);
    EXPECT_TRUE(cancelled.endedOnce() && cancelled.last().message == here());
    // The running search ends at its next check; the queued one of the same client runs in full.
    retriever->stop(kA), running.proceed = true;
    EXPECT_EQ(QVariantList({sameClient.waitFinal(), int(running.ids().size()), running.endedOnce(),
                            int(anonymous.ids().size()), int(sameClient.ids().size()), early.load(),
                            int(store->firsts), retriever->hasNextTask()}),
              QVariantList({true, 2, true, 5, 201, false, 3, false}));

    // Late stops and starts. The first search has cleared its stop flag and makes its final call while the
    // scheduler still names it current: a stop decided now is meant for it, not for the next one.
    first.before = [](bool finished, const QVariantMap&) { return finished; };
    retriever->query(kA, crowd(5), first.worker()), retriever->query(kA, crowd(5), second.worker());
    ASSERT_TRUE(waitFor([&] { return first.paused.load(); }));
    retriever->stop(kA), first.proceed = true;
    EXPECT_TRUE(second.waitFinal() && second.ids().size() == 5u);
    // A search queued just as the scheduler's thread runs out of work still runs.
    for (int round = 0; round < 200; ++round) {
        Hits hits;
        retriever->query(round % 2 ? kA : kB, crowd(1), hits.worker());
        ASSERT_TRUE(hits.waitFinal(5000) && hits.ids().size() == 1u) << "round " << round;
    }
    // Once its searches have ended the scheduler holds nothing of them, not even their worker.
    const std::weak_ptr<AttributeQueryWorker> used = std::exchange(worker, nullptr);
    retriever->setAttributeRetriever(std::make_shared<AttributeQueryWorker>());
    EXPECT_TRUE(waitFor([&] { return used.expired(); }));
}

TEST_F(SearchTest, SchedulerDestructionCancelsQueuedStopsRunningAndWaits)
{
    store->nextDelayMs = 2;
    Hits running, queued, late;
    // A search asked for while the scheduler goes (here from a cancelled one's answer) is cancelled too.
    queued.before = [&, dying = retriever.get()](bool, auto&) {
        return dying->query(kA, crowd(3), late.worker()), false;
    };
    retriever->query(kA, crowd(300), running.worker());
    ASSERT_TRUE(waitFor([&] { return !running.progress().empty(); }));
    retriever->reId(kB, crowd(300), queued.worker()), retriever.reset();
    // Once the scheduler is gone every search has had its one final call and nothing of it runs.
    EXPECT_TRUE(running.endedOnce() && queued.endedOnce() && queued.ids().empty() && late.endedOnce() &&
                late.ids().empty());
    EXPECT_EQ(QVariantList({int(store->firsts), store->opens - store->closes}), QVariantList({1, 0}));
}

TEST_F(SearchTest, SchedulerDestroyedFromItsOwnCallback)
{
    // The last owner lets go inside a search's final call, on the scheduler's own thread.
    const std::weak_ptr<AttributeQueryWorker> owned = std::exchange(worker, nullptr);
    AttributeRetriever* scheduler = retriever.release();
    Hits first, queued;
    first.before = [&, scheduler](bool finished, const QVariantMap&) {
        finished ? delete scheduler : void();
        return !finished && first.progress().empty();
    };
    scheduler->query(kA, crowd(3), first.worker());
    ASSERT_TRUE(waitFor([&] { return first.paused.load(); }));
    scheduler->query(kB, crowd(3), queued.worker()), first.proceed = true;
    EXPECT_TRUE(queued.waitFinal() && queued.endedOnce() && queued.ids().empty());
    EXPECT_EQ(QVariantList({int(first.ids().size()), int(store->firsts)}), QVariantList({3, 1}));
    EXPECT_TRUE(waitFor([&] { return owned.expired(); })); // the thread lets go of the worker
}

TEST_F(SearchTest, StopCommandsStopOnlyTheClientsSearch)
{
    PluginDelvixSrv plugin;
    plugin.setAttributeRetriever(QSharedPointer<AttributeRetriever>(retriever.release()));
    plugin.setCameraInformationCollector(QSharedPointer<FakeCollector>::create());
    plugin.InitialPluginBase(nullptr);
    const RequestSenderInfo a{{}, {}, kA}, b{{}, {}, kB}; // the clients' names and addresses play no part
    store->nextDelayMs = 10;                              // a search of some seconds unless stopped
    for (const QString& stop : {CMD_STOP_SEARCH, CMD_STOP_REID_SEARCH}) {
        ReplyRecorder running, stopReplies;
        plugin.Request(CMD_START_SEARCH, crowd(300), a, running.callback());
        ASSERT_TRUE(waitFor([&] { return running.replies().size() >= 2; }));
        plugin.Request(stop, QVariant(), b, stopReplies.callback());
        EXPECT_FALSE(running.last().final);
        plugin.Request(stop, QVariant(), a, stopReplies.callback());
        EXPECT_EQ(QVariantList({running.waitFinal(), running.replies().size() < 202, running.finalCount(),
                                int(stopReplies.replies().size())}),
                  QVariantList({true, true, 1, 0}))
            << qPrintable(stop);
    }
}

// The hits' JSON reader takes every number JSON allows: integers beyond 64 bits as the nearest
// double, the tree QJsonDocument gives.
TEST(JsonVariantReaderTest, IntegersBeyond64BitsReadAsDoubles)
{
    const QByteArray text =
        R"({"a":[-26549474068325728256,18446744073709551616,18446744073709551615],)"
        R"("b":-9223372036854775809,"c":"-26549474068325728256","e":-9223372036854775807,)"
        R"("d":[123456789012345678901234567890.5,-98765432109876543210987E-3,1234567890123456789012e2]})";
    const QVariant tree = JsonVariantReader::read(text.constData(), size_t(text.size()));
    EXPECT_EQ(tree, QJsonDocument::fromJson(text).toVariant());
    // The widest integer that fits stays exact.
    EXPECT_EQ(std::pair(tree.toMap()["b"].toDouble(), tree.toMap()["e"].toLongLong()),
              std::pair(-9223372036854775809.0, -9223372036854775807LL));
    // Only objects and arrays are trees; a number ending the text is read up to its last digit.
    EXPECT_FALSE(JsonVariantReader::read("-26549474068325728256", 21).isValid());
}

// A hit read through the fast reader is the one QJsonDocument gives, whole: the crops object or
// the older body array alone, every kind of JSON value, text nested deeper than the fast reader
// goes (read by Qt's reader instead) and no JSON at all.
TEST(JsonVariantReaderTest, HitsReadTheSameByBothRoutes)
{
    const double path[] = {0.25, 0.5};
    // The crops, the attributes, the image and age read from them, and the texts the fast reader
    // took (by the fast route; the document route adds none).
    const std::string rows[][3] = {
        {R"({"Thumbnail":[{"image":"aQ","feature":[1,0]}],"FaceThumbnail":[{"image":"Zg",)"
         R"("feature":[0,1],"face_detection_info":{"filtered":0}}]})",
         R"({"Gender":1,"Accessories":[true,null,18446744073709551615,-2.5,"x",{"a":[]}]})", "aQ22"},
        {R"([{"image":"aQ"}])", R"({"Age":"old","x":)" + std::string(70, '[') + std::string(70, ']') + "}",
         "aQold11"},
        {"not json", "", "00"},
        {R"([{"image":"aQ","feature":[1,1e-400]}])", "", "00"}, // an underflow, which Qt refuses
    };
    for (const auto& [crops, attributes, imageAndAge] : rows) {
        TTAMSA_OBJECTMETAINFO_RESULT r{};
        r.qwObjectId = 7, r.pszObjectType = "Human", r.pTrajectory = path, r.dwTrajectoryBytes = 16;
        r.pszAttributes = attributes.c_str(), r.pszThumbnails = crops.c_str();
        const quint64 before = JsonVariantReader::treesReadOnThisThread();
        const QVariantMap fast = AttributeQueryWorker::toSearchRecord(r);
        const quint64 read = JsonVariantReader::treesReadOnThisThread() - before; // by the fast reader
        EXPECT_EQ(fast, AttributeQueryWorker::toSearchRecord(r, AttributeQueryWorker::JsonRoute::QtDocument));
        EXPECT_EQ(fast.value(KEY_OBJ_IMAGE).toString() + fast.value(KEY_OBJECT_AGE).toString() +
                      QString::number(read) +
                      QString::number(JsonVariantReader::treesReadOnThisThread() - before),
                  imageAndAge.c_str())
            << crops;
    }
}
