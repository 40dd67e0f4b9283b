// The plug-in object: dispatch, its case vault's lifecycle, the case commands, add batches and
// bookmarks against the host's real bookmark plug-ins, relay and server-information plug-in.

#include "PluginDelvixSrv.h"
#include "BookmarkPlugin.h"
#include "CaseDatabase.h"
#include "CaseExporter.h"
#include "CasePackageVerifier.h"
#include "DelvixKeys.h"
#include "Faults.h"
#include "HostFakes.h"
#include "HostPluginManager.h"
#include "HostRelaySender.h"
#include "PluginServerInfo.h"
#include "ReplyRecorder.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <cerrno>
#include <memory>
#include <thread>

namespace {

// A bookmark plug-in that keeps the callbacks and answers only when the test does.
class HoldingBookmarkPlugin : public QObject
{
    Q_OBJECT
public:
    QList<HDLR_DO_REQUEST_CB> callbacks;
    Q_INVOKABLE void AddBookmark(const QVariant&, const RequestSenderInfo&, const HDLR_DO_REQUEST_CB& done)
    {
        callbacks.append(done);
    }
};

// Fails the item updates and case deletes of the ids in `failing`.
struct FailingUpdateDatabase : CaseDatabase
{
    using CaseDatabase::CaseDatabase;
    QSet<int> failing;
    bool updateCaseItem(int itemId, const QVariantMap& fields) override
    {
        return !failing.contains(itemId) && CaseDatabase::updateCaseItem(itemId, fields);
    }
    bool deleteCase(int id) override { return !failing.contains(id) && CaseDatabase::deleteCase(id); }
    QVariantList getCaseList() override
    {
        return failing.contains(-1) ? throw std::bad_alloc() : CaseDatabase::getCaseList();
    }
};

QVariantMap item(const QString& nodeId, bool needBookmark, qint64 start = 1700000000000)
{
    return {{KEY_NODE_ID, nodeId},
            {KEY_LOC_ID, QStringLiteral("Loc3")},
            {KEY_START_TIMESTAMP, start},
            {KEY_END_TIMESTAMP, start + 60000},
            {KEY_CASE_ITEM_TYPE, 0},
            {KEY_OBJ_IMAGE, QStringLiteral("aW1n")},
            {KEY_NEED_BOOKMARK, needBookmark}};
}
// `map` with the fields of `extra` added or replaced.
const auto with = [](QVariantMap map, const QVariantMap& extra) { return map.insert(extra), map; };
// A case's name and items (a list, or one item alone): a new case's parameters, or with its id an
// update's.
template <typename Items = QVariantList>
QVariantMap batch(const QString& name, const Items& items)
{
    return {{KEY_CASE_NAME, name}, {KEY_CASE_ITEM, items}};
}
const auto caseIdOf = [](const Reply& reply) { return reply.payload.toMap().value(KEY_CASE_ID).toInt(); };

// The replies as one text: "count final code 'message' [payload]" of the last.
std::string summary(const ReplyRecorder& recorder)
{
    const Reply last = recorder.last();
    return QStringLiteral("%1 %2 %3 '%4' %5")
        .arg(QString::number(recorder.replies().size()), QString::number(last.final), last.code, last.message,
             QString::fromUtf8(
                 QJsonDocument::fromVariant(QVariantList{last.payload}).toJson(QJsonDocument::Compact)))
        .toStdString();
}
// What summary() gives for `count` replies ending in a final one with `code` and `payload`.
std::string answered(const QString& code, int count = 1, const std::string& payload = "null")
{
    return std::to_string(count) + " 1 " + code.toStdString() + " '' [" + payload + "]";
}

struct PluginCasesTest : ::testing::Test
{
    void SetUp() override
    {
        // The server's database folders exist; the vault makes only its own folder inside.
        ASSERT_TRUE(QDir().mkpath(path("db")) && QDir().mkpath(path("db2")) && QDir().mkpath(path("db3")));
        m_manager.registerPluginObject(PLUGIN_ID_SERVER_INFO, &m_serverInfo);
        m_manager.registerPluginObject(PLUGIN_ID_BOOKMARK, &m_bookmarks);
        m_remoteManager.registerPluginObject(PLUGIN_ID_BOOKMARK, &m_remoteBookmarks);
        m_relay.addRemoteServer(QStringLiteral("east"), &m_remoteManager);
        m_plugin->InitialPluginBase(&m_tools), m_plugin->AllPluginLoaded();
    }

    QString path(const char* folder) const { return m_dir.filePath(QLatin1String(folder)); }

    // Sends one request from this thread and waits for its final reply.
    ReplyRecorder& send(const QString& command, const QVariant& params)
    {
        ReplyRecorder& recorder = *m_recorders.emplace_back(std::make_unique<ReplyRecorder>());
        m_plugin->Request(command, params, m_sender, recorder.callback()), recorder.waitFinal();
        return recorder;
    }
    Reply call(const QString& command, const QVariant& params) { return send(command, params).last(); }
    CaseDatabase vault(const char* folder = "db") const { return CaseDatabase(path(folder)); }
    // The item count of each case in the vault at `folder`, in case order.
    QList<int> itemCounts(const char* folder = "db") const
    {
        CaseDatabase database = vault(folder);
        QList<int> counts;
        for (const QVariant& element : database.getAllCase()) {
            counts << database.getCaseItemList(element.toMap().value(KEY_CASE_ID).toInt()).size();
        }
        return counts;
    }

    QTemporaryDir m_dir;
    PluginServerInfo m_serverInfo{path("db")};
    BookmarkPlugin m_bookmarks{path("bookmarks.json")}, m_remoteBookmarks{path("remote.json")};
    HostPluginManager m_manager, m_remoteManager;
    HostRelaySender m_relay;
    ThrowingRelay m_throwing{m_relay};
    TestTools m_tools{&m_manager, nullptr, &m_throwing};
    std::unique_ptr<PluginDelvixSrv> m_plugin = std::make_unique<PluginDelvixSrv>();
    RequestSenderInfo m_sender;
    std::vector<std::unique_ptr<ReplyRecorder>> m_recorders;
};

} // namespace

TEST(PluginDelvixSrvDispatch, RefusalsAnswerOnceAndFinal)
{
    PluginDelvixSrv plugin;
    plugin.InitialPluginBase(nullptr);
    // Outside text is never a format; a case command before AllPluginLoaded has no vault, nor has
    // an add batch's final step.
    const QStringList unknown{"noSuchCommand", "%s%s%s%n"};
    for (const QString& command :
         unknown + QStringList{CMD_ADD_CASE_WITH_ITEM, CMD_ADD_CASE_ITEM, CMD_ADD_CASE_WITH_RECORDINGS,
                               CMD_ADD_CASE_ITEM_FROM_RECORDINGS, CMD_UPDATE_CASE, CMD_DELETE_CASE,
                               CMD_GET_CASE_LIST, CMD_RETRIEVE_CASE_MODEL, CMD_RETRIEVE_CASE_ITEM_MODEL}) {
        ReplyRecorder recorder;
        plugin.Request(command, QVariantMap{{"a", 1}}, RequestSenderInfo{}, recorder.callback());
        EXPECT_EQ(summary(recorder),
                  answered(unknown.contains(command) ? RC_COMMAND_NOT_SUPPORTED : RC_FAILURE))
            << qPrintable(command);
    }
    for (const auto& [code, items] :
         {std::pair{RC_FAILURE, QVariantList{}}, {RC_SUCCESS, {item("c1", false)}}}) {
        ReplyRecorder recorder;
        emit plugin.addBookmarkResponse(code, items, recorder.callback());
        EXPECT_EQ(summary(recorder), answered(RC_FAILURE)) << items.size();
    }
}

TEST_F(PluginCasesTest, BatchesBookmarkWhereTheNodeLivesAndDeletesTakeTheBookmarksAlong)
{
    const Reply plain =
        call(CMD_ADD_CASE_WITH_RECORDINGS, batch("plain", {item("c1", false), item("c2", false)}));
    // Bookmarks are made here and through the relay; an item keeps a bookmark id of its own.
    const Reply marked = call(CMD_ADD_CASE_WITH_RECORDINGS,
                              batch("marked", {with(item("c1", true, 1000), {{KEY_BOOKMARK_ID, "mine"}}),
                                               item("east/c2", true, 2000)}));
    ASSERT_EQ(marked.code, RC_SUCCESS);
    QSet<QString> stored;
    for (const QVariant& element : vault().getCaseItemList(caseIdOf(marked))) {
        stored << element.toMap().value(KEY_BOOKMARK_ID).toString();
    }
    // One bookmark made here, though the item kept its own id, and one remotely.
    EXPECT_EQ(std::tuple(m_bookmarks.bookmarks().size(), m_remoteBookmarks.bookmarks().size(), stored),
              std::tuple(1, 1, QSet<QString>{"mine", m_remoteBookmarks.bookmarks().keys().value(0)}));
    QVariantMap made = m_remoteBookmarks.bookmarks().values().value(0); // whole, but for its new id
    made.remove(KEY_BM_BOOKMARK_ID);
    EXPECT_EQ(
        QJsonDocument::fromVariant(made).toJson(QJsonDocument::Compact).toStdString(),
        R"({"CameraID":"c2","Creator":"admin","Description":"","EndTimestamp":62000,"Group":"CaseVault",)"
        R"("LocationID":"Loc3","StartTimestamp":2000})");

    // A bookmark refused here or remotely, on an unknown server, or by a relay that throws, leaves its
    // item out and ends the batch with one failure, last (the recorder holds to that); the case stays empty.
    const std::pair<BookmarkPlugin*, const char*> rows[] = {
        {&m_bookmarks, "c1"}, {&m_remoteBookmarks, "east/c2"}, {nullptr, "west/c2"}, {nullptr, "east/c3"}};
    for (const auto& [failing, node] : rows) {
        m_throwing.throwAt = QString(node) == "east/c3" ? m_throwing.calls + 1 : 0;
        failing ? failing->setAnswerMode(BookmarkPlugin::AnswerMode::Fail) : void();
        const QVariantMap one = batch(node, item(node, true));
        EXPECT_EQ(summary(send(CMD_ADD_CASE_WITH_ITEM, one)), answered(RC_FAILURE, 2)) << node;
        failing ? failing->setAnswerMode(BookmarkPlugin::AnswerMode::Normal) : void();
    }
    m_manager.unregisterPluginObject(PLUGIN_ID_BOOKMARK); // none loaded: the same
    EXPECT_EQ(summary(send(CMD_ADD_CASE_WITH_ITEM, batch("c1", item("c1", true)))), answered(RC_FAILURE, 2));
    m_manager.registerPluginObject(PLUGIN_ID_BOOKMARK, &m_bookmarks);
    EXPECT_EQ(itemCounts(), QList<int>({2, 2, 0, 0, 0, 0, 0}));

    // Deleted items take their bookmarks along, each where it lives; items without one ask nothing.
    const int requestsBefore = m_bookmarks.requestCount();
    EXPECT_EQ(call(CMD_DELETE_CASE, caseIdOf(plain)).code + call(CMD_DELETE_CASE, caseIdOf(marked)).code,
              RC_SUCCESS + RC_SUCCESS);
    ASSERT_TRUE(waitFor([&] { return m_remoteBookmarks.bookmarks().isEmpty(); }));
    EXPECT_TRUE(waitFor([&] { return m_bookmarks.requestCount() == requestsBefore + 1; }));
}

TEST_F(PluginCasesTest, BatchesAreAnsweredOnceWhateverTheBookmarkPluginDoes)
{
    HoldingBookmarkPlugin holding;
    m_manager.registerPluginObject(PLUGIN_ID_BOOKMARK, &holding);
    const QVariantMap bookmark{{KEY_BM_BOOKMARK_ID, QStringLiteral("b1")}};
    auto answer = [&](int i) { holding.callbacks[i](true, RC_SUCCESS, QString(), bookmark); };
    const QVariantMap twoItems = batch("two", {item("c1", true), item("c2", true)});
    // Double and late answers count once; a request released unanswered is a failed bookmark.
    ReplyRecorder twice, dropped, second, waiting;
    m_plugin->Request(CMD_ADD_CASE_WITH_RECORDINGS, twoItems, m_sender, twice.callback());
    m_plugin->Request(CMD_ADD_CASE_WITH_RECORDINGS, twoItems, m_sender, dropped.callback());
    ASSERT_EQ(holding.callbacks.size(), 4);
    answer(0), answer(0), answer(1), answer(2);
    const HDLR_DO_REQUEST_CB late = std::exchange(holding.callbacks, {})[1]; // lets go of the others
    ASSERT_TRUE(twice.waitFinal() && dropped.waitFinal());
    late(true, RC_SUCCESS, QString(), bookmark);
    QCoreApplication::processEvents();
    EXPECT_EQ(
        (std::tuple{twice.replies().size(), twice.last().code, dropped.replies().size(), dropped.last().code,
                    itemCounts(), dropped.last().payload.toMap().value(KEY_CASE_NAME)}),
        std::tuple(3u, RC_SUCCESS, 3u, RC_FAILURE, QList<int>({2, 1}), QVariant("two")));

    // A client that adds again from its final reply, on the plug-in's thread, gets both answers
    // (the second an item of the first's case, through the batch step itself).
    const auto addAgain = [&, again = second.callback()](bool final, const auto&...) {
        if (final) {
            m_plugin->handleAddCaseItem({with(item("c2", false), {{KEY_CASE_ID, 3}})}, m_sender, again);
        }
    };
    m_plugin->Request(CMD_ADD_CASE_WITH_ITEM, batch("first", {item("c1", false)}), m_sender, addAgain);
    EXPECT_TRUE(second.waitFinal() && itemCounts() == QList<int>({2, 1, 2}));

    // The plug-in goes while bookmarks are answered on another thread. A progress reply that is
    // under way there when the plug-in goes (held until the final reply came) must not follow it.
    std::atomic<bool> held{false};
    const auto holdOne = [&, testThread = std::this_thread::get_id()](bool final, const auto&... reply) {
        if (!final && std::this_thread::get_id() != testThread && !held.exchange(true)) {
            waitFor([&] { return waiting.finalCount() > 0; }, 2000);
        }
        waiting.callback()(final, reply...);
    };
    m_plugin->Request(CMD_ADD_CASE_WITH_RECORDINGS, batch("many", QVariantList(1000, item("c1", true))),
                      m_sender, holdOne);
    ASSERT_EQ(holding.callbacks.size(), 1000);
    std::atomic<int> given{0};
    std::thread answering([&] {
        for (int i = 0; i < 999; ++i, ++given) {
            answer(i);
        }
    });
    while (given < 100 && !held) {
        std::this_thread::yield();
    }
    m_plugin.reset(), answering.join();
    QCoreApplication::processEvents();
    EXPECT_TRUE(waiting.finalCount() == 1 && waiting.last().final && (itemCounts() == QList{2, 1, 2, 0}));
}

TEST_F(PluginCasesTest, CaseCommandsGuardTheData)
{
    auto failingOne = std::make_shared<FailingUpdateDatabase>(path("db"));
    m_plugin->setCaseDatabase(failingOne);
    const int caseId =
        caseIdOf(call(CMD_ADD_CASE_WITH_RECORDINGS,
                      batch("c", {item("c1", false, 1000), item("c2", false, 2000), item("c3", false)})));
    QList<int> ids = vault().getCaseItemIdSet(caseId).values();
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ(ids.size(), 3);
    EXPECT_EQ(call(CMD_UPDATE_CASE, QVariantMap{{KEY_CASE_ID, 9999}}).code, RC_CASE_NOT_FOUND);
    failingOne->failing = {-1}; // a handler that throws still answers, once
    EXPECT_EQ(summary(send(CMD_GET_CASE_LIST, {})), answered(RC_FAILURE));
    EXPECT_EQ(summary(send(CMD_DELETE_CASE, 9999)), answered(RC_CASE_NOT_FOUND));

    // One failing item update: partial failure, and that item goes with the one not listed.
    failingOne->failing = {ids[1]};
    QVariantMap keep = item("c1", false, 1000), fail = item("c2", false, 2000);
    keep.insert({{KEY_ID, ids[0]}, {KEY_COMMENT, QStringLiteral("kept")}}), fail.insert(KEY_ID, ids[1]);
    const Reply reply = call(CMD_UPDATE_CASE, with(batch("renamed", {keep, fail}), {{KEY_CASE_ID, caseId}}));
    EXPECT_EQ(reply.code + reply.payload.toMap().value(KEY_CASE_NAME).toString(),
              RC_PARTIAL_FAILURE + "renamed");
    EXPECT_EQ(failingOne->getCaseItemIdSet(caseId), QSet<int>{ids[0]});
    EXPECT_EQ(failingOne->getCaseItemInfoMap(ids[0]).value(KEY_COMMENT), "kept");

    // An empty item list empties the case and still succeeds.
    EXPECT_EQ(call(CMD_UPDATE_CASE, QVariantMap{{KEY_CASE_ID, caseId}}).code, RC_SUCCESS);
    EXPECT_TRUE(vault().getCaseItemIdSet(caseId).isEmpty());
    failingOne->failing = {caseId}; // a delete the vault refuses: failure, and the case stays
    EXPECT_EQ(summary(send(CMD_DELETE_CASE, caseId)), answered(RC_FAILURE, 1, std::to_string(caseId)));
    failingOne->failing = {};
    EXPECT_EQ(summary(send(CMD_DELETE_CASE, caseId)), answered(RC_SUCCESS, 1, std::to_string(caseId)));
    EXPECT_TRUE(call(CMD_GET_CASE_LIST, {}).payload.toList().isEmpty() && vault().getAllCase().isEmpty());
}

// Two clients rewrite one case's items at once: the case holds one client's list whole.
TEST_F(PluginCasesTest, ConcurrentUpdatesOfOneCaseKeepOneListWhole)
{
    for (int round = 0; round < 20; ++round) {
        const int caseId = caseIdOf(call(CMD_ADD_CASE_WITH_RECORDINGS,
                                         batch("c", {item("a", false), item("b", false), item("c", false)})));
        // Any two of the three items; the third goes with either list.
        const QList<int> ids = vault().getCaseItemIdSet(caseId).values();
        const auto rewrite = [&](const QString& client) {
            const QVariantList list{QVariantMap{{KEY_ID, ids[0]}, {KEY_NODE_ID, "n"}, {KEY_COMMENT, client}},
                                    QVariantMap{{KEY_ID, ids[1]}, {KEY_NODE_ID, "n"}, {KEY_COMMENT, client}}};
            ReplyRecorder recorder;
            m_plugin->Request(CMD_UPDATE_CASE, QVariantMap{{KEY_CASE_ID, caseId}, {KEY_CASE_ITEM, list}},
                              m_sender, recorder.callback());
            recorder.waitFinal();
        };
        std::thread first(rewrite, "1"), second(rewrite, "2");
        first.join(), second.join();
        QStringList comments;
        for (const QVariant& element : vault().getCaseItemList(caseId)) {
            comments << element.toMap().value(KEY_COMMENT).toString();
        }
        EXPECT_TRUE(comments == QStringList({"1", "1"}) || comments == QStringList({"2", "2"}))
            << qPrintable(comments.join(','));
    }
}

TEST_F(PluginCasesTest, ConcurrentCaseCommandsSurviveAPathChangeAndTheLastPathWins)
{
    constexpr int kThreads = 4, kCasesPerThread = 15;
    std::vector<ReplyRecorder> recorders(kThreads * kCasesPerThread);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t]() {
            for (int n = t * kCasesPerThread; n < (t + 1) * kCasesPerThread; ++n) {
                m_plugin->Request(CMD_ADD_CASE_WITH_ITEM, batch(QString::number(n), item("c", false)),
                                  m_sender, recorders[n].callback());
                ReplyRecorder list;
                m_plugin->Request(CMD_GET_CASE_LIST, QVariant(), m_sender, list.callback());
            }
        });
    }
    // The path changes while the commands run; the host delivers the signal on this thread.
    m_serverInfo.setServerDatabasePath(path("db2"));
    std::for_each(threads.begin(), threads.end(), std::mem_fn(&std::thread::join));
    // Every case is acknowledged once and is in one of the two vaults, with its item.
    for (ReplyRecorder& recorder : recorders) {
        ASSERT_EQ(recorder.waitFinal() ? recorder.last().code : "no final reply", RC_SUCCESS);
    }
    EXPECT_EQ(itemCounts("db") + itemCounts("db2"), QList<int>(kThreads * kCasesPerThread, 1));
    // Two changes in a row: the second path's vault is the one in use.
    vault("db3").addCase(QStringLiteral("in db3"), QStringLiteral("1"), QString());
    m_serverInfo.setServerDatabasePath(path("db")), m_serverInfo.setServerDatabasePath(path("db3"));
    const QVariantList listed = call(CMD_GET_CASE_LIST, {}).payload.toList();
    EXPECT_EQ(listed.size() == 1 ? listed[0].toMap().value(KEY_CASE_NAME) : QVariant(), "in db3");
}

// The file-size limit stays in a second process of this program: it runs the disabled test below.
TEST(PluginCasesFullVault, CommandsAnswerFailureNeverSuccessAndEarlierCasesSurvive)
{
    runDisabledTestInChild("PluginCasesTest.DISABLED_FullVaultFolderInThisProcess");
}

TEST_F(PluginCasesTest, DISABLED_FullVaultFolderInThisProcess)
{
    // Items are told apart by their start; big images make every few of them need a new page.
    qint64 nextStart = 1700000000000, made = 0;
    QSet<int> acknowledgedCases;
    QSet<qint64> acknowledgedItems, storedStarts;
    // Adds one item to case `caseId`, or with a new case for 0 (the two commands that make one in
    // turn); says whether it was acknowledged.
    auto add = [&](int caseId) {
        QVariantMap entry = item(QStringLiteral("cam1"), false, nextStart += 1000);
        entry.insert({{KEY_OBJ_IMAGE, QString(3000, QLatin1Char('i'))}, {KEY_CASE_ID, caseId}});
        const Reply reply = caseId       ? call(CMD_ADD_CASE_ITEM, entry)
                            : made++ % 2 ? call(CMD_ADD_CASE_WITH_RECORDINGS, batch({}, QVariantList{entry}))
                                         : call(CMD_ADD_CASE_WITH_ITEM, QVariantMap{{KEY_CASE_ITEM, entry}});
        return reply.code == RC_SUCCESS && (acknowledgedCases.insert(caseId ? caseId : caseIdOf(reply)),
                                            acknowledgedItems.insert(nextStart), true);
    };
    ASSERT_TRUE(add(0) && add(0) && add(0));
    const int firstCase = *std::min_element(acknowledgedCases.begin(), acknowledgedCases.end());
    int refused = 0;
    {
        // Full: the vault file may not grow.
        FileSizeLimit full(QFileInfo(path("db") + QStringLiteral("/PluginDelvix/CaseVault.db")).size());
        for (int round = 0; round < 40; ++round) {
            refused += (add(0) ? 0 : 1) + (add(firstCase) ? 0 : 1);
            EXPECT_GE(call(CMD_GET_CASE_LIST, {}).payload.toList().size(), 3); // reads keep answering
        }
        EXPECT_EQ(call(CMD_RETRIEVE_CASE_ITEM_MODEL, firstCase).code, RC_SUCCESS);
    }
    EXPECT_GE(refused, 5) << "the limit refused nothing";
    EXPECT_TRUE(add(0)) << "writes did not resume";

    // A fresh instance holds every acknowledged case and item. A case answered failure went in
    // before its item was refused, and stays (as with any item failure) without it.
    CaseDatabase reopened = vault();
    for (const QVariant& record : reopened.getAllCase()) {
        const int caseId = record.toMap().value(KEY_CASE_ID).toInt();
        const QVariantList items = reopened.getCaseItemList(caseId);
        EXPECT_TRUE(acknowledgedCases.remove(caseId) || items.isEmpty()) << caseId;
        for (const QVariant& stored : items) {
            storedStarts.insert(stored.toMap().value(KEY_START_TIMESTAMP).toLongLong());
        }
    }
    EXPECT_TRUE(acknowledgedCases.isEmpty()) << "acknowledged cases are missing";
    EXPECT_EQ(acknowledgedItems - storedStarts, QSet<qint64>()) << "acknowledged items are missing";
}

// Each case command in turn on one case, held and released on the way: its code, the history
// entries it leaves (action, client, command) and a chain that holds after every step.
TEST_F(PluginCasesTest, EveryCaseCommandLeavesItsHistoryAndHeldCasesKeepTheirItems)
{
    m_sender.strSenderName = QStringLiteral("ann");
    const auto keep = [](int id) {
        return QVariantMap{{KEY_ID, id}, {KEY_SHOW_OBJECT_PHOTO_ON_REPORT, 1}, {KEY_EMAP_IMAGE_SCALE, -1}};
    };
    const QVariantMap door = with(keep(1), {{KEY_COMMENT, "front door"}});
    // Renames and describes the case, and lists its items: the door, item 2 and item `last`.
    const auto update = [&](int last) {
        return with(batch("Theft 2", {door, keep(2), keep(last)}),
                    {{KEY_CASE_ID, 1}, {KEY_DESCRIPTION, "two"}});
    };
    const QVariantMap added = with(item("c2", false), {{KEY_CASE_ID, 1}});
    const QVariantMap fromRecordings{{KEY_CASE_ID, 1}, {KEY_CASE_ITEM, QVariantList{item("c3", false)}}};
    const QVariantMap hold{{KEY_CASE_ID, 1}, {KEY_REASON, "court order"}};
    // Command, parameters, the code it answers and the history actions it adds.
    const std::tuple<QString, QVariant, QString, QStringList> steps[] = {
        {CMD_ADD_CASE_WITH_ITEM, batch("Theft", item("c1", true)), RC_SUCCESS, {"created", "itemAdded"}},
        {CMD_ADD_CASE_ITEM, added, RC_SUCCESS, {"itemAdded"}},
        {CMD_ADD_CASE_ITEM_FROM_RECORDINGS, fromRecordings, RC_SUCCESS, {"itemAdded"}},
        // The number is blanked.
        {CMD_UPDATE_CASE, update(3), RC_SUCCESS, {"renamed", "described", "edited", "itemEdited"}},
        {CMD_HOLD_CASE, QVariantMap{{KEY_CASE_ID, 1}}, RC_FAILURE, {}}, // no reason
        {CMD_HOLD_CASE, hold, RC_SUCCESS, {"held"}},
        {CMD_HOLD_CASE, hold, RC_FAILURE, {}},
        {CMD_DELETE_CASE, 1, RC_FAILURE, {}},
        {CMD_UPDATE_CASE, update(4), RC_FAILURE, {}},
        {CMD_UPDATE_CASE, update(3), RC_SUCCESS, {}},          // keeps every item: nothing to change
        {CMD_ADD_CASE_ITEM, added, RC_SUCCESS, {"itemAdded"}}, // a held case still receives items
        {CMD_EXPORT_CASE, 1, RC_SUCCESS, {"exported"}},
        {CMD_RELEASE_CASE, 1, RC_SUCCESS, {"released"}},
        {CMD_RELEASE_CASE, 1, RC_FAILURE, {}},
        {CMD_UPDATE_CASE, update(4), RC_SUCCESS, {"itemRemoved"}},
        {CMD_DELETE_CASE, 1, RC_SUCCESS, {"deleted"}}, // and the history stays
        {CMD_HOLD_CASE, QVariantMap{{KEY_CASE_ID, 9}, {KEY_REASON, "x"}}, RC_CASE_NOT_FOUND, {}},
        {CMD_EXPORT_CASE, 9, RC_CASE_NOT_FOUND, {}},
    };
    int seen = 0;
    for (const auto& [command, params, code, actions] : steps) {
        const Reply reply = call(command, params);
        EXPECT_EQ(reply.code, code) << qPrintable(command) << " " << qPrintable(reply.message);
        EXPECT_EQ(reply.code != RC_SUCCESS, !reply.message.isEmpty()) << qPrintable(command);
        const Reply history = call(CMD_GET_CASE_HISTORY, 1);
        ASSERT_EQ(history.code, RC_SUCCESS) << qPrintable(history.message);
        const QVariantList entries = history.payload.toMap().value(KEY_HISTORY).toList();
        QStringList written;
        for (const QVariant& entry : entries.mid(seen)) {
            const QVariantMap map = entry.toMap();
            written << map.value("action").toString();
            EXPECT_EQ(map["client"].toString() + " " + map["command"].toString(), "ann " + command);
        }
        EXPECT_EQ(written, actions) << qPrintable(command);
        seen = int(entries.size());
        if (command == CMD_DELETE_CASE && code == RC_FAILURE) {
            EXPECT_EQ(m_bookmarks.bookmarks().size(), 1); // the held case's bookmark stays
            EXPECT_TRUE(call(CMD_GET_CASE_LIST, 0).payload.toList().value(0).toMap()[KEY_HELD].toBool());
        }
        if (code == RC_SUCCESS && (command == CMD_HOLD_CASE || command == CMD_RELEASE_CASE)) {
            EXPECT_EQ(QJsonDocument::fromVariant(reply.payload).toJson(QJsonDocument::Compact),
                      command == CMD_HOLD_CASE ? R"({"caseId":1,"held":true,"holdReason":"court order"})"
                                               : R"({"caseId":1,"held":false})");
        }
        if (command == CMD_EXPORT_CASE && code == RC_SUCCESS) {
            const QVariantMap made = reply.payload.toMap();
            const QString file = path("db") + "/PluginDelvix/exports/" + made.value("name").toString();
            EXPECT_EQ(QFileInfo(file).size(), made.value("size").toLongLong());
            EXPECT_TRUE(CasePackageVerifier::allHold(CasePackageVerifier::verify(file)));
            EXPECT_EQ(QFile(path("db") + "/PluginDelvix/CaseSigning.key").permissions(),
                      QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
        }
    }
    EXPECT_EQ(call(CMD_GET_CASE_HISTORY, 9).code, RC_CASE_NOT_FOUND);
}

// The package's checks each catch their own kind of tampering, and a full disk leaves no package.
TEST_F(PluginCasesTest, VerifyRefusesTamperedPackagesAndAFullDiskLeavesNone)
{
    const QVariantMap van{
        {KEY_OBJ_TYPE, "Vehicle"}, {KEY_PLATE_NUMBER, "AB-12"}, {KEY_OBJECT_VEHICLE_COLOR, 3}};
    ASSERT_EQ(call(CMD_ADD_CASE_WITH_ITEM, batch("Theft", with(item("c1", false), van))).code, RC_SUCCESS);
    const QVariantMap made = call(CMD_EXPORT_CASE, 1).payload.toMap();
    QString error;
    const QMap<QString, QByteArray> good = CasePackageVerifier::readArchive(
        path("db") + "/PluginDelvix/exports/" + made.value("name").toString(), &error);
    ASSERT_FALSE(good.isEmpty()) << qPrintable(error);
    const QJsonObject manifest = QJsonDocument::fromJson(good["manifest.json"]).object();
    EXPECT_EQ(manifest["case"].toObject().keys().join(' '), // no cover
              "caseId caseName caseNumber createdTime description endTimestamp held holdReason reporter "
              "startTimestamp");
    const QJsonArray packed{manifest["items"][0], manifest["bookmarks"]}; // it has no bookmark to list
    EXPECT_EQ( // whole: the photos go as files of their own, not inside the item
        QJsonDocument(packed).toJson(QJsonDocument::Compact).toStdString(),
        R"([{"attributes":{"objType":"Vehicle","objectVehicleColor":3,"plateNumber":"AB-12"},)"
        R"("attributesInWords":"red, plate AB-12","bookmarkId":"","comment":"","emapAngle":0,"emapImageScale":-1,)"
        R"("endTimestamp":1700000060000,"id":1,"locID":"Loc3","needBookmark":false,"nodeID":"c1","objType":0,)"
        R"("photos":["photos/item-1-object.bin"],"showFacePhotoOnReport":false,"showObjectPhotoOnReport":true,)"
        R"("startTimestamp":1700000000000,"trajectory":[]},[]])");
    // Archives are read only when every entry lies in the one folder, none above it.
    const auto readZip = [&](const QStringList& names) { // an archive whose entries hold their names
        const QString zip = m_dir.filePath("hostile.zip");
        const QString script = "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z:"
                               " [z.writestr(n, n) for n in sys.argv[2:]]";
        QProcess::execute("python3", QStringList{"-c", script, zip} + names);
        const QMap<QString, QByteArray> files = CasePackageVerifier::readArchive(zip, &error);
        return files.isEmpty() ? error : files.keys().join(',');
    };
    EXPECT_EQ(readZip({"p/a", "p/b"}), "a,b");
    for (const QStringList& names : {QStringList{"p/a", "q/b"}, {"c"}, {"p/../c"}, {"/c"}}) {
        EXPECT_EQ(readZip(names), names.last() + ": outside the package's one folder");
    }
    const CaseSigner other(m_dir.path());
    const auto editManifest = [&](QMap<QString, QByteArray>& files, const auto& edit) {
        QJsonObject manifest = QJsonDocument::fromJson(files["manifest.json"]).object();
        edit(manifest);
        files["manifest.json"] = QJsonDocument(manifest).toJson();
    };
    const struct
    {
        const char* what;
        QString failing; // a line of this check's failure; empty for a package that holds
        std::function<void(QMap<QString, QByteArray>&)> tamper;
        QString trusted = {};
    } cases[] = {
        {"untouched", {}, [](auto&) {}},
        {"edited photo", "FAIL  files: photos/item-1-object.bin: size differs",
         [](auto& files) { files["photos/item-1-object.bin"] += 'x'; }},
        {"photo edited in place", "FAIL  files: photos/item-1-object.bin: SHA-256 differs from the manifest",
         [](auto& files) { files["photos/item-1-object.bin"][0] = 'x'; }},
        {"removed photo", "FAIL  files: photos/item-1-object.bin: in the manifest, missing from the package",
         [](auto& files) { files.remove("photos/item-1-object.bin"); }},
        {"added file", "FAIL  files: notes.txt: in the package, not in the manifest",
         [](auto& files) { files["notes.txt"] = "x"; }},
        {"edited item file", "FAIL  items: items/item-1.json: differs from the manifest's item",
         [](auto& files) { files["items/item-1.json"] = "{}"; }},
        {"edited history entry", "FAIL  history: entry 1: content differs from its hash",
         [](auto& files) { files["manifest.json"].replace("\"created\"", "\"made\""); }},
        {"history linked elsewhere", "FAIL  history: entry 1: does not link to the entry before it",
         [](auto& files) { files["manifest.json"].replace(QByteArray(64, '0'), QByteArray(63, '0') + '1'); }},
        {"emptied SHA256SUMS", "FAIL  SHA256SUMS: items/item-1.json: not listed in SHA256SUMS",
         [](auto& files) { files["SHA256SUMS"].clear(); }},
        {"a file listed, not packed", "FAIL  SHA256SUMS: ghost: listed, missing from the package",
         [](auto& files) { files["SHA256SUMS"] += QByteArray(64, '0') + "  ghost\n"; }},
        {"edited manifest", "FAIL  signature: manifest.json is not signed",
         [](auto& files) { files["manifest.json"].replace("Theft", "Thief"); }},
        {"signature cut short", "is not signed", [](auto& f) { f["manifest.sig"].chop(3); }},
        {"removed history entry", "FAIL  history: entry 1 is missing",
         [&](auto& files) {
             editManifest(files, [](QJsonObject& m) {
                 QJsonArray h = m["history"].toArray();
                 h.removeAt(0);
                 m["history"] = h;
             });
         }},
        {"swapped key file", "FAIL  signature: public-key.txt differs",
         [&](auto& files) { files["public-key.txt"] = other.publicKeyHex().toLatin1(); }},
        {"re-signed with another key", "FAIL  signature: signed by key " + other.publicKeyHex(),
         [&](auto& files) {
             files["public-key.txt"] = other.publicKeyHex().toLatin1();
             editManifest(files, [&](QJsonObject& m) { m["publicKey"] = other.publicKeyHex(); });
             files["manifest.sig"] = other.sign(files["manifest.json"]).toLatin1();
         },
         CaseSigner(path("db") + "/PluginDelvix").publicKeyHex()},
    };
    for (const auto& row : cases) {
        QMap<QString, QByteArray> files = good;
        row.tamper(files);
        const auto checks = CasePackageVerifier::verifyFiles(files, row.trusted);
        QStringList lines;
        std::transform(checks.begin(), checks.end(), std::back_inserter(lines),
                       [](auto& c) { return c.line(); });
        // It holds exactly when nothing was tampered with; a tampered package fails its own check.
        const bool holds = CasePackageVerifier::allHold(checks);
        EXPECT_TRUE(holds == row.failing.isEmpty() && (holds || lines.filter(row.failing).size() == 1))
            << row.what << qPrintable("\n" + lines.join('\n'));
    }
    runInChild([&] {
        CaseDatabase database(path("db"));
        const int before = int(database.getCaseHistory(1).size());
        const CaseSigner signer(database.folderPath());
        const FileSizeLimit limit(400);
        const CaseExporter::Result result = CaseExporter(database, signer, AttributeVocabulary::defaults())
                                                .exportCase(1, {"ann", "exportCase"});
        EXPECT_EQ(result.status, CaseExporter::Status::kFailed);
        EXPECT_EQ(result.error, "the package could not be written: " + qt_error_string(EFBIG));
        // The earlier package alone.
        EXPECT_EQ(QDir(path("db") + "/PluginDelvix/exports").entryList(QDir::Files | QDir::Hidden).size(), 1);
        EXPECT_EQ(database.getCaseHistory(1).size(), before);
        return std::string();
    });
}

#include "PluginDelvixSrvTest.moc"
