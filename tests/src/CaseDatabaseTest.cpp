// The case vault on real SQLite files: what a fresh instance reads back, the read models, the
// faults it must survive and callers on several threads, instances and copies at once.

#include "CaseDatabase.h"
#include "CaseSigner.h"
#include "DelvixKeys.h"
#include "FakeWemlo.h"
#include "Faults.h"
#include "LogFacility.h"
#include "TestFiles.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <thread>
#include <vector>

namespace {

QVariantMap item(int type, qint64 start, const QString& face = {}, const QString& object = {})
{
    return {{KEY_CASE_ITEM_TYPE, type}, {KEY_START_TIMESTAMP, start}, {KEY_END_TIMESTAMP, start + 1000},
            {KEY_FACE_IMAGE, face},     {KEY_OBJ_IMAGE, object},      {KEY_NODE_ID, "cam1"},
            {KEY_LOC_ID, "Loc1"}};
}

// The map or list as compact JSON, so that one comparison shows every field.
std::string json(const QVariant& value)
{
    return QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact).toStdString();
}

struct CaseDatabaseTest : ::testing::Test
{
    // Runs one statement on a connection of the test's own, behind the vault's back; the first value.
    // The vault's folder is made first, so that a file older than the vault can be laid out.
    QVariant raw(const QString& statement) const
    {
        QDir(m_dir.path()).mkpath(QStringLiteral("PluginDelvix"));
        const QVariant first = [&] {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw"));
            db.setDatabaseName(m_dir.path() + QStringLiteral("/PluginDelvix/CaseVault.db"));
            QSqlQuery query(db);
            return db.open() && query.exec(statement) && query.next() ? query.value(0) : QVariant();
        }();
        QSqlDatabase::removeDatabase(QStringLiteral("raw"));
        return first;
    }
    CaseDatabase fresh() const { return CaseDatabase(m_dir.path()); }

    QTemporaryDir m_dir;
};

TEST_F(CaseDatabaseTest, WritesAreWhatAFreshInstanceReadsBack)
{
    CaseDatabase vault(m_dir.path());
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const int caseId = vault.addCase("Theft", "12345678", "Ann"), other = vault.addCase("Other", "2", "r");
    ASSERT_TRUE(caseId > 0 && other > caseId);
    // The case map holds what the file holds, created time included.
    QVariantMap added = fresh().getAllCase().value(0).toMap();
    EXPECT_EQ(vault.getAllCase().value(0), added);
    EXPECT_GE(added.take(KEY_CREATED_TIME).toLongLong(), before);
    EXPECT_EQ(json(added),
              R"({"caseId":1,"caseName":"Theft","caseNumber":"12345678","description":"","reporter":"Ann"})");

    // Update writes all four fields, a missing one as empty text; a missing case takes no update.
    QVariantMap fields{{"caseName", "T2"}, {"caseNumber", 42}, {"reporter", "Bo"}, {"description", "d"}};
    EXPECT_TRUE(vault.updateCase(caseId, fields));
    fields.remove("description");
    EXPECT_TRUE(vault.updateCase(caseId, fields) && !vault.updateCase(other + 100, fields));
    QVariantMap updated = fresh().getAllCase().value(0).toMap();
    EXPECT_EQ(vault.getAllCase().value(0), updated);
    EXPECT_EQ(updated.take(KEY_CREATED_TIME), vault.getCaseInfoMap(caseId).value(KEY_CREATED_TIME));
    EXPECT_EQ(json(updated),
              R"({"caseId":1,"caseName":"T2","caseNumber":"42","description":"","reporter":"Bo"})");

    // Items: every field of the map is stored; absent ones take their defaults.
    QVariantMap full = item(1, 1000, "face.jpg");
    full.insert({{KEY_BOOKMARK_ID, "77"}, {KEY_NEED_BOOKMARK, true}, {KEY_PREVIEW_IMAGE, "p"}});
    full[KEY_TRAJECTORY] = QVariantList{QVariantMap{{"x", 0.5}}};
    const int fullId = vault.addCaseItem(caseId, full);
    const int bareId = vault.addCaseItem(caseId, {{KEY_OBJ_IMAGE, "obj"}});
    const int otherItem = vault.addCaseItem(other, item(0, 3));
    ASSERT_GT(bareId, fullId);
    EXPECT_EQ(vault.addCaseItem(other + 100, item(0, 1)), 0); // the foreign key refuses it
    EXPECT_EQ(json(fresh().getCaseItemList(caseId).value(0).toMap()),
              R"({"bookmarkId":"77","comment":"","emapAngle":0,"emapImageScale":-1,"endTimestamp":2000,)"
              R"("faceImage":"face.jpg","id":1,"locID":"Loc1","needBookmark":true,"nodeID":"cam1",)"
              R"("objImage":"","objType":1,"previewImage":"p","showFacePhotoOnReport":true,)"
              R"("showObjectPhotoOnReport":false,"startTimestamp":1000,"trajectory":[{"x":0.5}]})");
    EXPECT_EQ(
        json(fresh().getCaseItemInfoMap(bareId)),
        R"({"bookmarkId":"","comment":"","emapAngle":0,"emapImageScale":-1,"endTimestamp":0,"faceImage":"",)"
        R"("id":2,"locID":"","nodeID":"","objImage":"obj","previewImage":"","showFacePhotoOnReport":false,)"
        R"("showObjectPhotoOnReport":true,"startTimestamp":0,"trajectory":[]})");
    QVariantMap edits{{"showFacePhotoOnReport", false}, {"showObjectPhotoOnReport", 1}, {"comment", "seen"}};
    edits.insert({{"emapImageScale", 2.5}, {"emapAngle", 90}});
    EXPECT_TRUE(vault.updateCaseItem(fullId, edits));
    EXPECT_TRUE(vault.updateCaseItem(bareId, {}) && !vault.updateCaseItem(9999, {{"comment", "x"}}));
    EXPECT_EQ(json(fresh().getCaseItemInfoMap(fullId)),
              R"({"bookmarkId":"77","comment":"seen","emapAngle":90,"emapImageScale":2.5,)"
              R"("endTimestamp":2000,"faceImage":"face.jpg","id":1,"locID":"Loc1","nodeID":"cam1",)"
              R"("objImage":"","previewImage":"p","showFacePhotoOnReport":false,)"
              R"("showObjectPhotoOnReport":true,"startTimestamp":1000,"trajectory":[{"x":0.5}]})");
    EXPECT_EQ(fresh().getCaseItemInfoMap(bareId).value("emapImageScale"), 0.0); // update writes all
    EXPECT_TRUE(vault.deleteCaseItem(bareId) && vault.deleteCaseItem(9999));
    EXPECT_EQ(fresh().getCaseItemIdSet(caseId), QSet<int>{fullId});
    // Deleting a case takes its items along and leaves the others'; no such row is no failure.
    EXPECT_TRUE(vault.deleteCase(caseId) && vault.deleteCase(9999));
    EXPECT_FALSE(vault.containCase(caseId) || !vault.getCaseInfoMap(caseId).isEmpty());
    EXPECT_EQ(raw(QString("SELECT COUNT(*) FROM CaseItem WHERE caseId = %1").arg(caseId)), 0);
    EXPECT_TRUE(fresh().getCaseItemIdSet(other) == QSet<int>{otherItem} && fresh().getAllCase().size() == 1);
    // A hold outlives the instance that made it: a fresh one keeps the case and its items whole.
    ASSERT_EQ(vault.holdCase(other, "court order"), CaseDatabase::HoldResult::kDone);
    CaseDatabase reopened = fresh();
    EXPECT_FALSE(reopened.deleteCase(other) || reopened.deleteCaseItem(otherItem));
    EXPECT_EQ(reopened.releaseCase(other, "closed"), CaseDatabase::HoldResult::kDone);

    // Nothing holds the file between operations.
    for (const QString& name : QSqlDatabase::connectionNames()) {
        EXPECT_FALSE(QSqlDatabase::database(name, false).isOpen()) << qPrintable(name);
    }
}

TEST_F(CaseDatabaseTest, AnOlderVaultGainsItsNewTablesAndReadModelsOrderDurationsAndCovers)
{
    // An older file with only the case table gets its item table, and histories that say so.
    LogFacility::reload(FAKE_WEMLO_PATH), fakeWemloReset();
    raw(SQL_CREATE_CASE_TABLE);
    raw("INSERT INTO \"Case\" (name, number, createdTime) VALUES ('100', '1', 100), ('300', '1', 300), "
        "('200', '1', 200)");
    CaseDatabase vault(m_dir.path());
    EXPECT_EQ(json(vault.getCaseList()), // newest first
              R"([{"caseId":2,"caseName":"300","createdTime":300,"held":false},)"
              R"({"caseId":3,"caseName":"200","createdTime":200,"held":false},)"
              R"({"caseId":1,"caseName":"100","createdTime":100,"held":false}])");
    ASSERT_TRUE(vault.updateCase(
        1, {{"caseName", "100"}, {"caseNumber", "2"}, {"description", "d"}, {"reporter", "Ann"}}));
    const QJsonArray history = fresh().getCaseHistory(1);
    QJsonArray changes; // each entry's action and details
    for (const QJsonValue& entry : history) {
        changes.append(QJsonArray{entry["action"], entry["details"]});
    }
    EXPECT_EQ(json(changes.toVariantList()),
              R"([["historyStarted",{"note":"the case existed before its history was kept; changes made )"
              R"(before this entry are not recorded"}],["described",{"from":"","to":"d"}],["edited",)"
              R"({"caseNumber":{"from":"1","to":"2"},"reporter":{"from":"","to":"Ann"}}]])");
    EXPECT_EQ(CaseHistory::checkChain(history), QString());
    // Made and brought up to date without a word; a file that cannot be opened is reported.
    EXPECT_EQ(fakeWemloErrors(), "");
    const QTemporaryDir junk;
    QDir(junk.path()).mkpath("PluginDelvix/CaseVault.db"), CaseDatabase{junk.path()};
    EXPECT_NE(fakeWemloErrors().find("CaseVault.db could not be made"), std::string::npos);

    // Durations are local minutes.
    const qint64 start = QDateTime(QDate(2024, 3, 5), QTime(14, 7, 30)).toMSecsSinceEpoch();
    const qint64 end = QDateTime(QDate(2024, 3, 6), QTime(9, 15, 59)).toMSecsSinceEpoch() - 1000;
    for (qint64 at : {start + 60000, start, end}) {
        vault.addCaseItem(2, item(0, at));
    }
    EXPECT_EQ(vault.getCaseDuration(2), std::pair(QString("2024-03-05 14:07"), QString("2024-03-06 09:15")));

    // Covers: up to three type-0 images, or one type-1 and one type-0, in start-time order. Rows
    // are written in reverse start-time order so that the statement's own order shows.
    const std::vector<std::pair<QStringList, QStringList>> covers{
        {{"1/rec", "0/a", "0/b"}, {"rec", "a"}},
        {{"0/a", "0/b", "1/rec", "0/d"}, {"a", "b", "d"}},
        {{"0/a", "1/rec", "1/rec2"}, {"a", "rec"}},
        {{"0face/body", "0/", "1/", "0/b"}, {"face", "b"}},
        {{"0a/", "0b/", "0c/", "0d/"}, {"a", "b", "c"}}};
    for (const auto& [rows, expected] : covers) {
        const int caseId = vault.addCase("c", "1", "r");
        for (int i = int(rows.size()) - 1; i >= 0; --i) {
            const QStringList images = rows[i].mid(1).split('/');
            vault.addCaseItem(caseId, item(rows[i].left(1).toInt(), 1000 * (i + 1), images[0], images[1]));
        }
        EXPECT_EQ(vault.getCaseCoverImage(caseId), expected);
        EXPECT_EQ(vault.getCaseInfoMap(caseId).value("coverImage").toStringList(), expected);
    }
}

TEST_F(CaseDatabaseTest, WithoutPathOrWithStatementsRefusedTheFileStaysTrue)
{
    // No path: no file (in the working folder either), every operation fails, a signer has no key.
    const WorkingFolder folder;
    CaseDatabase pathless{QString()};
    EXPECT_EQ(pathless.addCase("c", "1", "r") + pathless.addCaseItem(1, item(0, 1)), 0);
    EXPECT_FALSE(pathless.updateCase(1, {{"caseName", "x"}}) || pathless.updateCaseItem(1, {}) ||
                 pathless.deleteCase(1) || pathless.deleteCaseItem(1) || pathless.containCase(1));
    EXPECT_TRUE(pathless.getCaseList().isEmpty() && pathless.getCaseItemList(1).isEmpty() &&
                pathless.getCaseItemInfoMap(1).isEmpty() && pathless.getCaseCoverImage(1).isEmpty());
    EXPECT_TRUE(!CaseSigner(QString()).isValid() && QDir(folder.path()).isEmpty() &&
                QDir(m_dir.path()).isEmpty());

    CaseDatabase vault(m_dir.path());
    const int kept = vault.addCase("Kept", "1", "r"), itemId = vault.addCaseItem(kept, item(0, 1, "f"));
    // A case another program removed: its edit fails, and the vault forgets it.
    const int gone = vault.addCase("Gone", "3", "r");
    raw(QString("DELETE FROM \"Case\" WHERE id = %1").arg(gone));
    EXPECT_FALSE(vault.updateCase(gone, {{"caseName", "x"}}) || vault.containCase(gone));
    const QVariantList casesBefore = vault.getAllCase();
    for (const char* e : {"INSERT", "UPDATE", "DELETE"}) {
        raw(QString("CREATE TRIGGER no%1 BEFORE %1 ON \"Case\" BEGIN SELECT RAISE(ABORT, 'no'); END").arg(e));
    }
    EXPECT_FALSE(vault.addCase("New", "2", "r") || vault.updateCase(kept, {{"caseName", "Changed"}}) ||
                 vault.deleteCase(kept));
    EXPECT_TRUE(vault.getAllCase() == casesBefore && fresh().getCaseItemIdSet(kept) == QSet<int>{itemId});

    // Tables dropped behind its back: writes fail, reads come back empty, the map stays true.
    raw("DROP TABLE CaseItem");
    EXPECT_FALSE(vault.addCaseItem(kept, item(0, 1)) || vault.updateCaseItem(itemId, {}) ||
                 !vault.getCaseItemList(kept).isEmpty());
    raw("DROP TABLE \"Case\"");
    EXPECT_FALSE(vault.addCase("New", "2", "r") || vault.deleteCase(kept));
    EXPECT_EQ(vault.getAllCase(), casesBefore);
}

// An I/O error at any write or sync of the file fails that change alone: the file and the vault's
// own view keep what they held, and the change goes through when tried again. Every call is failed.
TEST_F(CaseDatabaseTest, AnIoErrorAnywhereFailsTheChangeAndKeepsTheFileAsItWas)
{
    CaseDatabase vault(m_dir.path());
    const int id = vault.addCase("c", "1", "r"), itemId = vault.addCaseItem(id, item(0, 1));
    const QVariantMap renamed{{"caseName", "x"}}, commented{{"comment", "c"}};
    const QJsonObject exported{{"name", "e"}};
    const std::vector<std::function<bool()>> changes{
        [&] { return vault.addCase("n", "2", "r") > 0; },
        [&] { return vault.updateCase(id, renamed); },
        [&] { return vault.addCaseItem(id, item(1, 2)) > 0; },
        [&] { return vault.updateCaseItem(itemId, commented); },
        [&] { return vault.holdCase(id, "h") == CaseDatabase::HoldResult::kDone; },
        [&] { return vault.releaseCase(id, "r") == CaseDatabase::HoldResult::kDone; },
        [&] { return vault.recordExport(id, exported); },
        [&] { return vault.deleteCaseItem(itemId); },
        [&] { return vault.deleteCase(id); }};
    const auto state = [&](CaseDatabase&& v) {
        return json(v.getAllCase()) + json(v.getCaseItemList(id)) + v.holdReason(id).toStdString() +
               json(v.getCaseHistory(id).toVariantList());
    };
    for (size_t change = 0; change < changes.size(); ++change) {
        for (int nth = 1, failed = 1; failed; ++nth) {
            const std::string before = state(fresh());
            failIoCall(nth);
            const bool done = changes[change]();
            failed = failIoCall(0);
            EXPECT_EQ(done, !failed) << "change " << change << ", call " << nth;
            EXPECT_EQ(state(CaseDatabase(vault)), state(fresh()));
            EXPECT_TRUE(!failed || state(fresh()) == before) << "change " << change << ", call " << nth;
        }
    }
}

TEST_F(CaseDatabaseTest, ThreadsInstancesAndCopiesLoseNoWrite)
{
    const qsizetype connectionsBefore = QSqlDatabase::connectionNames().size();
    {
        CaseDatabase vault(m_dir.path()), second(m_dir.path()); // second: a connection of its own, same file
        auto original = std::make_unique<CaseDatabase>(m_dir.path());
        CaseDatabase copy(*original); // copies share the connection, the case map and the lock
        second = *original;           // the second vault's connection goes with its last holder
        EXPECT_EQ(QSqlDatabase::connectionNames().size(), connectionsBefore + 2);
        const int shared = copy.addCase("shared", "1", "r");
        EXPECT_TRUE(second.updateCase(shared, {{"caseName", "renamed"}}));
        EXPECT_EQ(original->getCaseInfoMap(shared).value("caseName"), "renamed");
        original.reset(); // the copies still use the connection
        EXPECT_TRUE(copy.deleteCase(shared) && !second.containCase(shared));

        // Two threads on one instance, one on a copy of it, one on another instance. Few rounds:
        // the two instances wait on each other's file lock, which takes long on a loaded machine.
        constexpr int threadCount = 4, rounds = 8;
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([&, t] {
                CaseDatabase& target = t == 0 ? copy : t == 1 ? second : vault;
                for (int i = 0; i < rounds; ++i) {
                    const int caseId = target.addCase(QString("t%1-%2").arg(t).arg(i), "n", "r");
                    target.updateCaseItem(target.addCaseItem(caseId, item(i % 2, 1000 + i, "f")),
                                          {{"comment", "c"}});
                    target.addCaseItem(caseId, item(0, 2000 + i, "", "o"));
                    target.updateCase(caseId, {{"caseName", "renamed"}});
                    target.getCaseInfoMap(caseId), target.getCaseItemList(caseId); // reads among the writes
                }
            });
        }
        std::for_each(threads.begin(), threads.end(), std::mem_fn(&std::thread::join));
        // Every case holds its own two items, the first commented, under its new name.
        CaseDatabase reopened = fresh();
        QStringList cases;
        for (const QVariant& element : reopened.getAllCase()) {
            const QVariantList items = reopened.getCaseItemList(element.toMap().value(KEY_CASE_ID).toInt());
            cases << element.toMap().value("caseName").toString() + QString::number(items.size()) +
                         items.value(0).toMap().value("comment").toString();
        }
        EXPECT_EQ(cases, QStringList(threadCount * rounds, "renamed2c"));
        EXPECT_EQ(vault.getAllCase().size() + copy.getAllCase().size(), threadCount * rounds);
    }
    EXPECT_EQ(QSqlDatabase::connectionNames().size(), connectionsBefore);
}

} // namespace
