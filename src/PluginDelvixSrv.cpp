/*
 * Serves the Delvix commands the host sends: Request finds the command in its table and runs a
 * handler with a tracked reply callback. Searches go to the AttributeRetriever through a relay
 * that stamps each hit with its camera node; case commands work on a copy of the current
 * CaseDatabase taken under m_caseDatabaseMutex. Adding items first asks a bookmark per item,
 * locally or over a relay, counts the answers in a shared AddBatch and posts progress and final
 * steps onto the plug-in's thread, where addBookmarkResponse reaches addCaseItem, which stores the
 * items. The destructor clears the LifeGuard and answers open batches.
 */
#include "PluginDelvixSrv.h"

#include "CameraInformationCollector.h"
#include "CaseEvidence.h"
#include "DelvixKeys.h"
#include "LogFacility.h"
#include "ScopeTracer.h"

#include <QDir>
#include <QMetaObject>
#include <QRandomGenerator64>
#include <algorithm>
#include <exception>
#include <mutex>

namespace {

// One row of Request's command table; strCommand refers to the command constant itself, so those
// constants must outlive the static table.
struct CommandEntry
{
    const QString& strCommand;
    PluginDelvixSrv::CommandHandler handler;
};

// State of one add batch, shared by its per-item callbacks and released with the last of them.
struct AddBatch
{
    std::mutex mutex;
    int completed = 0;       // guarded by mutex: items whose answer has arrived
    QList<QVariant> results; // guarded by mutex: item maps that may be stored, in answer order
    // Set before any item is asked for and only read afterwards, so it is read without the mutex.
    int total = 0;
    // Holds a BatchReply, set before the first item is asked for; each finish call copies it out
    // without the mutex.
    HDLR_DO_REQUEST_CB reply;
};

// One item's answer, shared by the copies of its callback. An item whose callback is released
// without ever being called (a bookmark plug-in or relay that dropped the request) counts as a
// failed bookmark, so that its batch still ends.
struct ItemAnswer
{
    std::atomic<bool> answered{false};
    std::function<void(bool bOk, const QVariantMap& result)> finish;
    // Releasing the last copy of an item's callback unanswered reports the item as failed, so
    // completed still reaches total; the exchange keeps an item that was answered from counting a
    // second time.
    ~ItemAnswer()
    {
        if (!answered.exchange(true)) {
            finish(false, QVariantMap());
        }
    }
};

} // namespace

// An add batch that has not given its final reply yet. Whoever sets answered first gives it:
// the batch's final step, or the destructor when the plug-in goes first.
struct PluginDelvixSrv::OpenBatch
{
    // The first exchange from false wins; the other side then sees true and sends nothing.
    std::atomic<bool> answered{false};
    // The client's own callback, kept so that the destructor can give the final failure without
    // the batch.
    HDLR_DO_REQUEST_CB client;
};

// The reply callback of an add batch. It carries the vault the batch's case lives in, so the
// final step writes the items where their case is even when the path changed meanwhile, and
// the batch's open entry, so that the batch is answered exactly once.
struct PluginDelvixSrv::BatchReply
{
    HDLR_DO_REQUEST_CB client;
    std::shared_ptr<CaseDatabase> pCaseDatabase;
    std::shared_ptr<OpenBatch> pOpen;
    CaseActor actor; // whom the items' history entries name
    // Lets a BatchReply stand inside the std::function the host passes around; addCaseItem
    // recovers it with target<BatchReply>() to find the vault, the open entry and the actor.
    void operator()(bool bFinal, const QString& strCode, const QString& strMessage,
                    const QVariant& payload) const
    {
        if (client) {
            client(bFinal, strCode, strMessage, payload);
        }
    }
};

PluginDelvixSrv::PluginDelvixSrv()
    : IPluginObjectBase(nullptr)
    , m_pLifeGuard(std::make_shared<LifeGuard>())
{
    // Queued add-batch answers carry these types; unregistered, the final step would never run.
    registerHostMetaTypes();
    qRegisterMetaType<QList<QVariant>>("QList<QVariant>");
    // Batch steps posted through the guard reach the plug-in through this pointer until the
    // destructor clears it.
    m_pLifeGuard->pPlugin = this;
}

PluginDelvixSrv::~PluginDelvixSrv()
{
    {
        // The pair covers this object's own work; what its components log while they are
        // released below comes after the leave line.
        DELVIX_SCOPE_TRACE("PluginDelvixSrv::~PluginDelvixSrv");
        {
            // Late bookmark answers find the guard empty and leave this object alone.
            std::lock_guard<std::mutex> lock(m_pLifeGuard->mutex);
            m_pLifeGuard->pPlugin = nullptr;
        }
        // Batches still waiting for bookmarks get their final answer now, and store nothing.
        std::vector<std::shared_ptr<OpenBatch>> openBatches;
        {
            std::lock_guard<std::mutex> lock(m_openBatchesMutex);
            // The list is taken out under its lock and answered outside it, so no client callback
            // runs while m_openBatchesMutex is held.
            openBatches.swap(m_openBatches);
        }
        for (const std::shared_ptr<OpenBatch>& pOpen : openBatches) {
            // A batch whose final step already ran has answered set and is skipped; one answered
            // here is skipped by addCaseItem if its posted step still runs.
            if (!pOpen->answered.exchange(true)) {
                reply(pOpen->client, RC_FAILURE, QVariant());
            }
        }
    }
    // Drops only this object's reference to the vault; commands and batches holding their own copy
    // keep it alive until they end.
    setCaseDatabase(nullptr);
    // The retriever goes before the collector: its running search still looks up cameras
    // through the relay until the retriever has stopped it and waited for its thread.
    m_pAttributeRetriever.reset();
    m_pCameraInformationCollector.reset();
    m_cameraSynchronizer.reset();
}

// The setters are read by InitialPluginBase: a component set before it is kept, a missing one is
// built there.
void PluginDelvixSrv::setCameraSynchronizer(QSharedPointer<CameraSynchronizer> pCameraSynchronizer)
{
    m_cameraSynchronizer = std::move(pCameraSynchronizer);
}

void PluginDelvixSrv::setAttributeRetriever(QSharedPointer<AttributeRetriever> pAttributeRetriever)
{
    m_pAttributeRetriever = std::move(pAttributeRetriever);
}

void PluginDelvixSrv::setCameraInformationCollector(
    QSharedPointer<ICameraInformationCollector> pCameraInformationCollector)
{
    m_pCameraInformationCollector = std::move(pCameraInformationCollector);
}

// Builds each component not set earlier, takes the plug-in manager and relay sender from pTools
// (both stay null without pTools, so server-info and bookmark calls fail later), then wires the
// signals. Always reports success.
bool PluginDelvixSrv::InitialPluginBase(IFrameworkTools* pTools)
{
    DELVIX_SCOPE_TRACE("PluginDelvixSrv::InitialPluginBase");
    if (!m_cameraSynchronizer) {
        // The camera client shares m_certificatePins, whose file path useServerDatabasePath sets
        // once the vault's folder is known.
        m_cameraSynchronizer = QSharedPointer<CameraSynchronizer>(new CameraSynchronizer(
            std::make_shared<CameraProxy>(CameraProxy::cameraClient(m_certificatePins))));
    }
    if (!m_pCameraInformationCollector) {
        m_pCameraInformationCollector =
            QSharedPointer<ICameraInformationCollector>(new CameraInformationCollector(pTools));
    }
    if (!m_pAttributeRetriever) {
        m_pAttributeRetriever = QSharedPointer<AttributeRetriever>::create();
    }
    if (pTools) {
        m_pPluginManager = pTools->GetPluginManager();
        m_pRelaySender = pTools->GetRelaySender();
    }
    ConnectSignal();
    return true;
}

void PluginDelvixSrv::ConnectSignal()
{
    notifyCameraInfoToSynchronizer();
    forwardReceiveRespData();
    // The final batch step emits from a step posted onto this object's thread, so with the default
    // connection addCaseItem runs there directly.
    connect(this, &PluginDelvixSrv::addBookmarkResponse, this, &PluginDelvixSrv::addCaseItem);
}

void PluginDelvixSrv::notifyCameraInfoToSynchronizer()
{
    // Both must exist; with either one missing no camera information reaches the synchroniser.
    if (!m_pCameraInformationCollector || !m_cameraSynchronizer) {
        return;
    }
    // Direct: the directory emits on the plug-in's thread, which is the synchroniser's. The
    // synchroniser is the receiver, so the connections end with whichever of the two goes first.
    ICameraInformationCollector* collector = m_pCameraInformationCollector.data();
    CameraSynchronizer* synchronizer = m_cameraSynchronizer.data();
    connect(collector, &ICameraInformationCollector::cameraInformationChanged, synchronizer,
            &CameraSynchronizer::updateInformation, Qt::DirectConnection);
    connect(collector, &ICameraInformationCollector::locationRemoved, synchronizer,
            &CameraSynchronizer::removeCameraLastSync, Qt::DirectConnection);
    connect(collector, &ICameraInformationCollector::cameraDisconnected, synchronizer,
            &CameraSynchronizer::removeCameraLastSync, Qt::DirectConnection);
}

void PluginDelvixSrv::forwardReceiveRespData()
{
    if (!m_cameraSynchronizer) {
        return;
    }
    // Direct, with the synchroniser as both sender and context, so the connection is removed when
    // the synchroniser goes.
    connect(
        m_cameraSynchronizer.data(), &CameraSynchronizer::receiveResponseData, m_cameraSynchronizer.data(),
        [this](const QVariantMap& cameraInfo, uint time, const QVariantMap& data) {
            handleReceiveCameraResponseData(cameraInfo, time, data);
        },
        Qt::DirectConnection);
}

// Writes a camera's answer into the directory only when it carries at least one record. Every
// "Loc" is removed from the location text before the number is read: "Loc12" gives 12, and a text
// that is not a number then gives 0.
void PluginDelvixSrv::handleReceiveCameraResponseData(const QVariantMap& cameraInfo, uint,
                                                      const QVariantMap& data) const
{
    if (data.value(QStringLiteral("count")).toInt() <= 0 || !m_pCameraInformationCollector) {
        return;
    }
    const int group = cameraInfo.value(QStringLiteral("GroupID")).toInt();
    QString location = cameraInfo.value(QStringLiteral("Location")).toString();
    location.remove(QStringLiteral("Loc"));
    m_pCameraInformationCollector->writeData(group, location.toInt(nullptr, 10),
                                             data.value(QStringLiteral("data")).toString());
}

void PluginDelvixSrv::AllPluginLoaded()
{
    // The signatures carry Qt's method-type prefixes, 2 for a signal and 1 for a slot, as the
    // SIGNAL and SLOT macros add. A failed connection is only logged, and the current path is
    // still read below.
    if (!m_pPluginManager || !m_pPluginManager->ConnectPluginSignal(
                                 PLUGIN_ID_SERVER_INFO, "2serverDatabasePathChanged(const QString &)", this,
                                 "1onServerDatabasePathChanged(const QString &)", 0)) {
        DELVIX_LOG(LogFacility::LevelError,
                   "%s, ConnectPluginSignal serverDatabasePathChanged from PluginServerInfo failure",
                   "PluginDelvixSrv::AllPluginLoaded");
    }
    // A vault set earlier is kept; otherwise one is built even for an empty path, which is only
    // logged.
    if (!caseDatabase()) {
        const QString path = getServerDatabasePath();
        if (path.isEmpty()) {
            DELVIX_LOG(LogFacility::LevelError,
                       "%s, server database path is empty, the case vault has no file",
                       "PluginDelvixSrv::AllPluginLoaded");
        }
        useServerDatabasePath(path);
    }
}

QVariantMap PluginDelvixSrv::cameraDirectory() const
{
    // Read through the Qt property system; without a collector, or with a property that is not a
    // map, the result is empty.
    return m_pCameraInformationCollector ? m_pCameraInformationCollector->property("cameraDirectory").toMap()
                                         : QVariantMap();
}

QString PluginDelvixSrv::getServerDatabasePath()
{
    QObject* pServerInfo =
        m_pPluginManager ? m_pPluginManager->GetPluginObject(PLUGIN_ID_SERVER_INFO) : nullptr;
    if (!pServerInfo) {
        DELVIX_LOG(LogFacility::LevelError, "%s, GetPluginObject failure",
                   "PluginDelvixSrv::getServerDatabasePath");
        return QString();
    }
    QString path;
    // Called directly on this thread; if the method cannot be invoked, path stays empty.
    QMetaObject::invokeMethod(pServerInfo, "serverDatabasePath", Qt::DirectConnection,
                              Q_RETURN_ARG(QString, path));
    return path;
}

void PluginDelvixSrv::onServerDatabasePathChanged(const QString& path)
{
    useServerDatabasePath(path);
}

// An empty path also clears the certificate file path and builds a vault with an empty path.
void PluginDelvixSrv::useServerDatabasePath(const QString& path)
{
    // The cameras' pinned certificates live in the plug-in's folder beside the vault.
    m_certificatePins->setFilePath(
        path.isEmpty() ? QString()
                       : QDir(path).filePath(QStringLiteral("PluginDelvix/CameraCertificates.txt")));
    // Built before the swap: commands keep using the old vault until the new one is ready.
    setCaseDatabase(std::make_shared<CaseDatabase>(path));
}

void PluginDelvixSrv::setCaseDatabase(std::shared_ptr<CaseDatabase> pCaseDatabase)
{
    // The key is announced only for a vault with a folder, and before the vault becomes visible to
    // commands.
    if (pCaseDatabase && !pCaseDatabase->folderPath().isEmpty()) {
        CaseEvidence::announceKey(*pCaseDatabase);
    }
    std::shared_ptr<CaseDatabase> previous;
    {
        std::lock_guard<std::mutex> lock(m_caseDatabaseMutex);
        previous = std::move(m_pCaseDatabase);
        m_pCaseDatabase = std::move(pCaseDatabase);
    }
    // previous is released here, outside the lock; commands still using it hold their own copy.
}

// Returns a copy of the shared pointer, so a caller keeps the vault it got even if setCaseDatabase
// replaces it meanwhile.
std::shared_ptr<CaseDatabase> PluginDelvixSrv::caseDatabase() const
{
    std::lock_guard<std::mutex> lock(m_caseDatabaseMutex);
    return m_pCaseDatabase;
}

void PluginDelvixSrv::Request(const QString& strCommand, const QVariant& params,
                              const RequestSenderInfo& senderInfo, HDLR_DO_REQUEST_CB hdlrDoRequestCB)
{
    DELVIX_SCOPE_TRACE("PluginDelvixSrv::Request");

    // The command table: each command's handler is plugged in here and nowhere else. The
    // names are compared exactly, case included, in this order.
    static const CommandEntry commandTable[] = {
        {CMD_START_SEARCH, &PluginDelvixSrv::commandStartSearch},
        {CMD_STOP_SEARCH, &PluginDelvixSrv::commandStopSearch},
        {CMD_START_REID_SEARCH, &PluginDelvixSrv::commandStartReIdSearch},
        {CMD_STOP_REID_SEARCH, &PluginDelvixSrv::commandStopReIdSearch},
        {CMD_RETRIEVE_DELVIX_DATA, &PluginDelvixSrv::commandRetrieveDelvixData},
        {CMD_ADD_CASE_WITH_ITEM, &PluginDelvixSrv::commandAddCaseWithItem},
        {CMD_ADD_CASE_ITEM, &PluginDelvixSrv::commandAddCaseItem},
        {CMD_ADD_CASE_WITH_RECORDINGS, &PluginDelvixSrv::commandAddCaseWithRecordings},
        {CMD_ADD_CASE_ITEM_FROM_RECORDINGS, &PluginDelvixSrv::commandAddCaseItemFromRecordings},
        {CMD_UPDATE_CASE, &PluginDelvixSrv::commandUpdateCase},
        {CMD_DELETE_CASE, &PluginDelvixSrv::commandDeleteCase},
        {CMD_GET_CASE_LIST, &PluginDelvixSrv::commandGetCaseList},
        {CMD_RETRIEVE_CASE_MODEL, &PluginDelvixSrv::commandRetrieveCaseModel},
        {CMD_RETRIEVE_CASE_ITEM_MODEL, &PluginDelvixSrv::commandRetrieveCaseItemModel},
        {CMD_GET_CASE_HISTORY, &PluginDelvixSrv::commandGetCaseHistory},
        {CMD_HOLD_CASE, &PluginDelvixSrv::commandHoldCase},
        {CMD_RELEASE_CASE, &PluginDelvixSrv::commandReleaseCase},
        {CMD_EXPORT_CASE, &PluginDelvixSrv::commandExportCase},
    };

    // Whether the handler sent its final reply, so that one that throws before it still answers.
    const auto answered = std::make_shared<std::atomic<bool>>(false);
    // Only final replies mark the request answered; progress replies pass straight through.
    // Without a client callback the wrapper is empty too.
    const HDLR_DO_REQUEST_CB tracked =
        hdlrDoRequestCB ? HDLR_DO_REQUEST_CB([answered, hdlrDoRequestCB](bool bFinal, const QString& strCode,
                                                                         const QString& strMessage,
                                                                         const QVariant& payload) {
            if (bFinal) {
                *answered = true;
            }
            hdlrDoRequestCB(bFinal, strCode, strMessage, payload);
        })
                        : HDLR_DO_REQUEST_CB();
    try {
        for (const CommandEntry& entry : commandTable) {
            // Handlers get the tracked callback, so a handler that gave its final reply before
            // throwing is not answered a second time below.
            if (strCommand == entry.strCommand) {
                (this->*entry.handler)(params, senderInfo, tracked);
                return;
            }
        }
        // Unknown commands are answered at once with RC_COMMAND_NOT_SUPPORTED and reach no
        // handler.
        if (hdlrDoRequestCB) {
            hdlrDoRequestCB(true, RC_COMMAND_NOT_SUPPORTED, QString(), QVariant());
        }
        return;
    } catch (const std::exception& e) {
        // Nothing may escape into the host; a client not yet answered gets its final "-1".
        DELVIX_LOG(LogFacility::LevelError, "%s, %s failed: %s", "PluginDelvixSrv::Request",
                   qPrintable(strCommand), e.what());
    } catch (...) {
        DELVIX_LOG(LogFacility::LevelError, "%s, %s failed", "PluginDelvixSrv::Request",
                   qPrintable(strCommand));
    }
    // A handler that threw before its final reply gets RC_FAILURE here; a throw after that reply
    // is only logged. A handler that returned normally never gets here.
    if (hdlrDoRequestCB && !answered->exchange(true)) {
        hdlrDoRequestCB(true, RC_FAILURE, QString(), QVariant());
    }
}

void PluginDelvixSrv::RequestBlock(const QString&, const QVariant&, const RequestSenderInfo&, IResponser&)
{
    DELVIX_SCOPE_TRACE("PluginDelvixSrv::RequestBlock");
}

void PluginDelvixSrv::SubscribeEventBlock(const QString&, const QString&, const QVariant&,
                                          const RequestSenderInfo&, IResponser&)
{
    DELVIX_SCOPE_TRACE("PluginDelvixSrv::SubscribeEventBlock");
}

void PluginDelvixSrv::UnsubscribeEventBlock(const QString&, const QVariant&, IResponser&)
{
    DELVIX_SCOPE_TRACE("PluginDelvixSrv::UnsubscribeEventBlock");
}

void PluginDelvixSrv::setEnableDelvix(const QVariantMap& delvixSettings)
{
    // m_bEnableDelvix gates searchesEnabled; the synchroniser and the collector get the whole
    // settings map. Each key missing from the map reads as false.
    m_bEnableDelvix = delvixSettings.value(QStringLiteral("enable")).toBool();
    if (m_cameraSynchronizer) {
        m_cameraSynchronizer->setEnableDelvix(delvixSettings);
    }
    if (m_pCameraInformationCollector) {
        m_pCameraInformationCollector->setDelvixSettings(delvixSettings);
    }
    // Example: {enable: true, faceEnable: false} logs "Enable Delvix, Disable Face Delvix, Disable
    // LPR Delvix".
    const auto state = [&delvixSettings](const char* key) {
        return delvixSettings.value(QLatin1String(key)).toBool() ? "Enable" : "Disable";
    };
    DELVIX_LOG(LogFacility::LevelSetting, "%s Delvix, %s Face Delvix, %s LPR Delvix", state("enable"),
               state("faceEnable"), state("LPREnable"));
}

// Turns retriever results into client replies: a finished call becomes the final RC_SUCCESS with
// no payload, and every other record a progress reply with KEY_NODE_ID added from its KEY_LOC_ID.
AttributeRetriever::Callback PluginDelvixSrv::makeResultRelay(const HDLR_DO_REQUEST_CB& hdlrDoRequestCB)
{
    return [this, hdlrDoRequestCB](bool bFinished, const QVariantMap& record) {
        if (!hdlrDoRequestCB) {
            return;
        }
        // The host's callback must not unwind into the scheduler.
        try {
            if (bFinished) {
                hdlrDoRequestCB(true, RC_SUCCESS, QString(), QVariant());
                return;
            }
            QVariantMap hit = record;
            hit.insert(KEY_NODE_ID, cameraNodeID(hit.value(KEY_LOC_ID).toString()));
            hdlrDoRequestCB(false, RC_SUCCESS, QString(), hit);
        } catch (const std::exception& e) {
            DELVIX_LOG(LogFacility::LevelError, "%s, reply failed: %s", "PluginDelvixSrv::resultRelay",
                       e.what());
        } catch (...) {
            DELVIX_LOG(LogFacility::LevelError, "%s, reply failed", "PluginDelvixSrv::resultRelay");
        }
    };
}

QString PluginDelvixSrv::cameraNodeID(const QString& locationId) const
{
    // No camera directory yet: hits carry an empty camera.
    return m_pCameraInformationCollector ? m_pCameraInformationCollector->getCameraNodeID(locationId)
                                         : QString();
}

// True only when searching is switched on and a retriever exists; otherwise the client is answered
// here and the caller does nothing more.
bool PluginDelvixSrv::searchesEnabled(const HDLR_DO_REQUEST_CB& hdlrDoRequestCB) const
{
    if (m_bEnableDelvix.load() && m_pAttributeRetriever) {
        return true;
    }
    // Switched off: the client gets the final reply at once and nothing is searched.
    reply(hdlrDoRequestCB, RC_SUCCESS, QVariant());
    return false;
}

void PluginDelvixSrv::commandStartSearch(const QVariant& params, const RequestSenderInfo& senderInfo,
                                         const HDLR_DO_REQUEST_CB& hdlrDoRequestCB)
{
    if (searchesEnabled(hdlrDoRequestCB)) {
        // Searches are keyed by the sender's handle, the same handle commandStopSearch uses to end
        // them.
        m_pAttributeRetriever->query(senderInfo.senderHandle, params.toMap(),
                                     makeResultRelay(hdlrDoRequestCB));
    }
}

void PluginDelvixSrv::commandStopSearch(const QVariant&, const RequestSenderInfo& senderInfo,
                                        const HDLR_DO_REQUEST_CB&)
{
    if (m_pAttributeRetriever) {
        m_pAttributeRetriever->stop(senderInfo.senderHandle);
    }
}

void PluginDelvixSrv::commandStartReIdSearch(const QVariant& params, const RequestSenderInfo& senderInfo,
                                             const HDLR_DO_REQUEST_CB& hdlrDoRequestCB)
{
    if (searchesEnabled(hdlrDoRequestCB)) {
        m_pAttributeRetriever->reId(senderInfo.senderHandle, params.toMap(),
                                    makeResultRelay(hdlrDoRequestCB));
    }
}

void PluginDelvixSrv::commandStopReIdSearch(const QVariant& params, const RequestSenderInfo& senderInfo,
                                            const HDLR_DO_REQUEST_CB& hdlrDoRequestCB)
{
    // One stop serves both kinds: it ends whichever search the client is running.
    commandStopSearch(params, senderInfo, hdlrDoRequestCB);
}

// Timestamps missing from the request read as 0.
void PluginDelvixSrv::commandRetrieveDelvixData(const QVariant& params, const RequestSenderInfo&,
                                                const HDLR_DO_REQUEST_CB&)
{
    // No reply: the camera's answer is handled like a routine window. The synchroniser carries
    // the call over to its own thread, where its maps and the HTTP client live.
    const QVariantMap request = params.toMap();
    if (m_cameraSynchronizer) {
        m_cameraSynchronizer->retrieveDelvixData(request.value(KEY_NODE_ID).toString(),
                                                 request.value(KEY_START_TIMESTAMP).toLongLong(),
                                                 request.value(KEY_END_TIMESTAMP).toLongLong());
    }
}

void PluginDelvixSrv::commandAddCaseWithItem(const QVariant& params, const RequestSenderInfo& senderInfo,
                                             const HDLR_DO_REQUEST_CB& hdlrDoRequestCB)
{
    const std::shared_ptr<CaseDatabase> pCaseDatabase = caseDatabase();
    if (!pCaseDatabase) {
        replyNoCaseDatabase("addCaseWithItem", hdlrDoRequestCB);
        return;
    }
    const QVariantMap map = params.toMap();
    // The case is created first under the sender's actor; a case id of 0 or less means it was not
    // created, and no bookmark is asked for.
    const int caseId =
        addCaseAs(*pCaseDatabase, map, CaseEvidence::actor(senderInfo, CMD_ADD_CASE_WITH_ITEM));
    if (caseId <= 0) {
        reply(hdlrDoRequestCB, RC_FAILURE, QVariant());
        return;
    }
    // The single item gets the new case id and then goes through the same bookmark batch as the
    // other add commands, on the vault the case was created in.
    QVariantMap item = map.value(KEY_CASE_ITEM).toMap();
    item.insert(KEY_CASE_ID, caseId);
    handleAddCaseItem(QList<QVariant>{item}, senderInfo, hdlrDoRequestCB, pCaseDatabase,
                      CMD_ADD_CASE_WITH_ITEM);
}

void PluginDelvixSrv::commandAddCaseItem(const QVariant& params, const RequestSenderInfo& senderInfo,
                                         const HDLR_DO_REQUEST_CB& hdlrDoRequestCB)
{
    std::shared_ptr<CaseDatabase> pCaseDatabase = caseDatabase();
    if (!pCaseDatabase) {
        replyNoCaseDatabase("addCaseItem", hdlrDoRequestCB);
        return;
    }
    handleAddCaseItem(QList<QVariant>{params.toMap()}, senderInfo, hdlrDoRequestCB, std::move(pCaseDatabase),
                      CMD_ADD_CASE_ITEM);
}

void PluginDelvixSrv::commandAddCaseWithRecordings(const QVariant& params,
                                                   const RequestSenderInfo& senderInfo,
                                                   const HDLR_DO_REQUEST_CB& hdlrDoRequestCB)
{
    const std::shared_ptr<CaseDatabase> pCaseDatabase = caseDatabase();
    if (!pCaseDatabase) {
        replyNoCaseDatabase("addCaseWithRecordings", hdlrDoRequestCB);
        return;
    }
    const QVariantMap map = params.toMap();
    const int caseId =
        addCaseAs(*pCaseDatabase, map, CaseEvidence::actor(senderInfo, CMD_ADD_CASE_WITH_RECORDINGS));
    if (caseId <= 0) {
        reply(hdlrDoRequestCB, RC_FAILURE, QVariant());
        return;
    }
    // Every recording item gets the new case id, and the batch writes into the same vault the case
    // was created in.
    handleAddCaseItem(withCaseId(map.value(KEY_CASE_ITEM).toList(), caseId), senderInfo, hdlrDoRequestCB,
                      pCaseDatabase, CMD_ADD_CASE_WITH_RECORDINGS);
}

void PluginDelvixSrv::commandAddCaseItemFromRecordings(const QVariant& params,
                                                       const RequestSenderInfo& senderInfo,
                                                       const HDLR_DO_REQUEST_CB& hdlrDoRequestCB)
{
    std::shared_ptr<CaseDatabase> pCaseDatabase = caseDatabase();
    if (!pCaseDatabase) {
        replyNoCaseDatabase("addCaseItemFromRecordings", hdlrDoRequestCB);
        return;
    }
    // The case is not checked here: the vault refuses items of a case it does not hold.
    const QVariantMap map = params.toMap();
    // The request's case id is stamped on every item; a missing one reads as 0.
    handleAddCaseItem(withCaseId(map.value(KEY_CASE_ITEM).toList(), map.value(KEY_CASE_ID).toInt()),
                      senderInfo, hdlrDoRequestCB, caseDatabase(), CMD_ADD_CASE_ITEM_FROM_RECORDINGS);
}

void PluginDelvixSrv::commandUpdateCase(const QVariant& params, const RequestSenderInfo& senderInfo,
                                        const HDLR_DO_REQUEST_CB& hdlrDoRequestCB)
{
    const std::shared_ptr<CaseDatabase> pCaseDatabase = caseDatabase();
    if (!pCaseDatabase) {
        replyNoCaseDatabase("updateCase", hdlrDoRequestCB);
        return;
    }
    const QVariantMap map = params.toMap();
    const int caseId = map.value(KEY_CASE_ID).toInt();
    QString code = RC_SUCCESS;
    QString refusal;
    QList<QVariant> removedItems;
    QVariantMap updated;
    {
        // Another update of this case must not fall between reading its items and deleting those
        // not listed: each would delete what the other kept.
        const auto sequence = pCaseDatabase->actAs(CaseEvidence::actor(senderInfo, CMD_UPDATE_CASE));
        // Checks run in this order inside the sequence: unknown case, a hold that would lose
        // items, then the case update itself; each ends the work before any item changes.
        if (!pCaseDatabase->containCase(caseId)) {
            code = RC_CASE_NOT_FOUND;
        } else if (!(refusal = holdRefusalOfUpdate(*pCaseDatabase, caseId, map)).isEmpty()) {
            // A held case keeps its items: the whole update is refused before anything changes.
            code = RC_FAILURE;
        } else if (!pCaseDatabase->updateCase(caseId, map)) {
            code = RC_FAILURE;
        } else {
            QSet<int> keptIds;
            // Items listed in the request are updated by KEY_ID; one that fails turns the code
            // into RC_PARTIAL_FAILURE while the rest go on.
            for (const QVariant& element : map.value(KEY_CASE_ITEM).toList()) {
                const QVariantMap item = element.toMap();
                const int itemId = item.value(KEY_ID).toInt();
                if (pCaseDatabase->updateCaseItem(itemId, item)) {
                    keptIds.insert(itemId);
                } else {
                    code = RC_PARTIAL_FAILURE;
                }
            }
            // Every stored item that the request did not keep goes, with its bookmark.
            QSet<int> removedIds = pCaseDatabase->getCaseItemIdSet(caseId);
            // Example: stored items {1, 2, 3} and a request listing 1 and 3 leave {2}, which is
            // deleted here and its bookmark removed after the sequence ends.
            removedIds.subtract(keptIds);
            for (const int itemId : std::as_const(removedIds)) {
                // Read before the deletion so that the item's node and bookmark id are still known
                // to handleDeleteCaseItemBookmark.
                const QVariantMap removed = pCaseDatabase->getCaseItemInfoMap(itemId);
                // An item the vault could not remove keeps its bookmark too.
                if (pCaseDatabase->deleteCaseItem(itemId)) {
                    removedItems.append(removed);
                }
            }
            updated = pCaseDatabase->getCaseInfoMap(caseId);
        }
    }
    // Replies are sent only after the actAs scope has ended.
    if (!refusal.isEmpty()) {
        replyRefused(hdlrDoRequestCB, refusal, QVariant());
        return;
    }
    // RC_SUCCESS and RC_PARTIAL_FAILURE both remove the dropped items' bookmarks and return the
    // case's current record.
    if (code == RC_CASE_NOT_FOUND || code == RC_FAILURE) {
        reply(hdlrDoRequestCB, code, QVariant());
        return;
    }
    handleDeleteCaseItemBookmark(removedItems, senderInfo);
    reply(hdlrDoRequestCB, code, QVariant(updated));
}

void PluginDelvixSrv::commandDeleteCase(const QVariant& params, const RequestSenderInfo& senderInfo,
                                        const HDLR_DO_REQUEST_CB& hdlrDoRequestCB)
{
    const std::shared_ptr<CaseDatabase> pCaseDatabase = caseDatabase();
    if (!pCaseDatabase) {
        replyNoCaseDatabase("deleteCase", hdlrDoRequestCB);
        return;
    }
    // The case id is the whole parameter, not a map field.
    const int caseId = params.toInt();
    QList<QVariant> items;
    QString refusal;
    bool bFound = false, bDeleted = false;
    {
        // Read before anything goes (the bookmarks of these items are removed afterwards), with
        // no item added in between.
        const auto sequence = pCaseDatabase->actAs(CaseEvidence::actor(senderInfo, CMD_DELETE_CASE));
        items = pCaseDatabase->getCaseItemList(caseId);
        // Found is tested first in the replies below, so an unknown case answers RC_CASE_NOT_FOUND
        // even when holdRefusal also returned text.
        bFound = pCaseDatabase->containCase(caseId);
        refusal = CaseEvidence::holdRefusal(*pCaseDatabase, caseId, QStringLiteral("deleted"));
        bDeleted = bFound && refusal.isEmpty() && pCaseDatabase->deleteCase(caseId);
    }
    if (!bFound) {
        reply(hdlrDoRequestCB, RC_CASE_NOT_FOUND, QVariant());
        return;
    }
    if (!refusal.isEmpty()) {
        // The case, its items and their bookmarks all stay.
        replyRefused(hdlrDoRequestCB, refusal, QVariant(caseId));
        return;
    }
    // Bookmarks go only when the vault deleted the case; a failed deletion keeps them and answers
    // RC_FAILURE with the case id.
    if (bDeleted) {
        handleDeleteCaseItemBookmark(items, senderInfo);
        reply(hdlrDoRequestCB, RC_SUCCESS, QVariant(caseId));
    } else {
        reply(hdlrDoRequestCB, RC_FAILURE, QVariant(caseId));
    }
}

void PluginDelvixSrv::commandGetCaseList(const QVariant&, const RequestSenderInfo&,
                                         const HDLR_DO_REQUEST_CB& hdlrDoRequestCB)
{
    const std::shared_ptr<CaseDatabase> pCaseDatabase = caseDatabase();
    if (!pCaseDatabase) {
        replyNoCaseDatabase("getCaseList", hdlrDoRequestCB);
        return;
    }
    reply(hdlrDoRequestCB, RC_SUCCESS, QVariant(pCaseDatabase->getCaseList()));
}

void PluginDelvixSrv::commandRetrieveCaseModel(const QVariant&, const RequestSenderInfo&,
                                               const HDLR_DO_REQUEST_CB& hdlrDoRequestCB)
{
    const std::shared_ptr<CaseDatabase> pCaseDatabase = caseDatabase();
    if (!pCaseDatabase) {
        replyNoCaseDatabase("retrieveCaseModel", hdlrDoRequestCB);
        return;
    }
    // Each case record is extended with its start and end from getCaseDuration and with its cover
    // images as a string list.
    QVariantList cases = pCaseDatabase->getAllCase();
    for (QVariant& element : cases) {
        QVariantMap record = element.toMap();
        const int caseId = record.value(KEY_CASE_ID).toInt();
        const std::pair<QString, QString> duration = pCaseDatabase->getCaseDuration(caseId);
        record.insert(KEY_START_TIMESTAMP, duration.first);
        record.insert(KEY_END_TIMESTAMP, duration.second);
        record.insert(KEY_COVER_IMAGE, QVariant(QStringList(pCaseDatabase->getCaseCoverImage(caseId))));
        element = record;
    }
    reply(hdlrDoRequestCB, RC_SUCCESS, QVariant(cases));
}

void PluginDelvixSrv::commandRetrieveCaseItemModel(const QVariant& params, const RequestSenderInfo&,
                                                   const HDLR_DO_REQUEST_CB& hdlrDoRequestCB)
{
    const std::shared_ptr<CaseDatabase> pCaseDatabase = caseDatabase();
    if (!pCaseDatabase) {
        replyNoCaseDatabase("retrieveCaseItemModel", hdlrDoRequestCB);
        return;
    }
    // The case id is the whole parameter; the reply holds the case's record and its item list
    // under two keys.
    const int caseId = params.toInt();
    QVariantMap model;
    model.insert(KEY_CASE_INFO_MAP, pCaseDatabase->getCaseInfoMap(caseId));
    model.insert(KEY_CASE_ITEM_LIST, pCaseDatabase->getCaseItemList(caseId));
    reply(hdlrDoRequestCB, RC_SUCCESS, QVariant(model));
}

void PluginDelvixSrv::commandGetCaseHistory(const QVariant& params, const RequestSenderInfo&,
                                            const HDLR_DO_REQUEST_CB& hdlrDoRequestCB)
{
    answerEvidence("getCaseHistory", hdlrDoRequestCB,
                   [&params](CaseDatabase& database) { return CaseEvidence::history(database, params); });
}

void PluginDelvixSrv::commandHoldCase(const QVariant& params, const RequestSenderInfo& senderInfo,
                                      const HDLR_DO_REQUEST_CB& hdlrDoRequestCB)
{
    answerEvidence("holdCase", hdlrDoRequestCB, [&](CaseDatabase& database) {
        return CaseEvidence::hold(database, params, CaseEvidence::actor(senderInfo, CMD_HOLD_CASE));
    });
}

void PluginDelvixSrv::commandReleaseCase(const QVariant& params, const RequestSenderInfo& senderInfo,
                                         const HDLR_DO_REQUEST_CB& hdlrDoRequestCB)
{
    answerEvidence("releaseCase", hdlrDoRequestCB, [&](CaseDatabase& database) {
        return CaseEvidence::release(database, params, CaseEvidence::actor(senderInfo, CMD_RELEASE_CASE));
    });
}

void PluginDelvixSrv::commandExportCase(const QVariant& params, const RequestSenderInfo& senderInfo,
                                        const HDLR_DO_REQUEST_CB& hdlrDoRequestCB)
{
    answerEvidence("exportCase", hdlrDoRequestCB, [&](CaseDatabase& database) {
        return CaseEvidence::exportCase(database, params, CaseEvidence::actor(senderInfo, CMD_EXPORT_CASE));
    });
}

// Runs one evidence command on the current vault and passes its code, message and payload on as
// the final reply; without a vault it answers RC_FAILURE like the other case commands.
void PluginDelvixSrv::answerEvidence(const char* strCommand, const HDLR_DO_REQUEST_CB& hdlrDoRequestCB,
                                     const std::function<CaseEvidence::Reply(CaseDatabase&)>& command)
{
    const std::shared_ptr<CaseDatabase> pCaseDatabase = caseDatabase();
    if (!pCaseDatabase) {
        replyNoCaseDatabase(strCommand, hdlrDoRequestCB);
        return;
    }
    const CaseEvidence::Reply answer = command(*pCaseDatabase);
    if (hdlrDoRequestCB) {
        hdlrDoRequestCB(true, answer.code, answer.message, answer.payload);
    }
}

// A refusal is an RC_FAILURE that carries the refusal text as its message.
void PluginDelvixSrv::replyRefused(const HDLR_DO_REQUEST_CB& hdlrDoRequestCB, const QString& strMessage,
                                   const QVariant& payload)
{
    if (hdlrDoRequestCB) {
        hdlrDoRequestCB(true, RC_FAILURE, strMessage, payload);
    }
}

// Adds the case inside the actor's sequence with a fresh case number and returns the vault's case
// id.
int PluginDelvixSrv::addCaseAs(CaseDatabase& database, const QVariantMap& map, const CaseActor& actor) const
{
    const auto sequence = database.actAs(actor);
    return database.addCase(map.value(KEY_CASE_NAME).toString(), generateCaseNumber(),
                            map.value(KEY_REPORTER).toString());
}

// An update of a held case is refused only when it would drop stored items. Example: stored {4, 5}
// on a held case; a request listing 4 and 5 passes, one listing only 4 would drop 5 and gets the
// refusal text. A case not on hold always passes.
QString PluginDelvixSrv::holdRefusalOfUpdate(CaseDatabase& database, int caseId, const QVariantMap& map)
{
    if (database.holdReason(caseId).isNull()) {
        return QString();
    }
    QSet<int> removedIds = database.getCaseItemIdSet(caseId);
    for (const QVariant& element : map.value(KEY_CASE_ITEM).toList()) {
        removedIds.remove(element.toMap().value(KEY_ID).toInt());
    }
    return removedIds.isEmpty() ? QString()
                                : CaseEvidence::holdRefusal(database, caseId, QStringLiteral("lose items"));
}

void PluginDelvixSrv::reply(const HDLR_DO_REQUEST_CB& hdlrDoRequestCB, const QString& strCode,
                            const QVariant& payload)
{
    if (hdlrDoRequestCB) {
        hdlrDoRequestCB(true, strCode, QString(), payload);
    }
}

// Logs which command came in before a vault was set, then answers RC_FAILURE.
void PluginDelvixSrv::replyNoCaseDatabase(const char* strCommand, const HDLR_DO_REQUEST_CB& hdlrDoRequestCB)
{
    DELVIX_LOG(LogFacility::LevelError, "%s, %s arrived before the case vault exists",
               "PluginDelvixSrv::Request", strCommand);
    reply(hdlrDoRequestCB, RC_FAILURE, QVariant());
}

// Copies each element as a map with KEY_CASE_ID set; an element that is not a map becomes a map
// holding only the case id.
QList<QVariant> PluginDelvixSrv::withCaseId(const QList<QVariant>& caseItemList, int caseId)
{
    QList<QVariant> items;
    items.reserve(caseItemList.size());
    for (const QVariant& element : caseItemList) {
        QVariantMap item = element.toMap();
        item.insert(KEY_CASE_ID, caseId);
        items.append(item);
    }
    return items;
}

QString PluginDelvixSrv::generateCaseNumber() const
{
    // Maps a uniform 32-bit draw onto 0 to 89999999 by multiplying and keeping the high 32 bits,
    // then adds 10000000, so every number has eight digits from 10000000 to 99999999. Example: a
    // draw of 2^31 gives 45000000, shown as "55000000".
    const quint64 draw = QRandomGenerator64::global()->generate() & 0xffffffffu;
    const quint64 scaled = (draw * 90000000u) >> 32;
    return QStringLiteral("%1").arg(scaled + 10000000u, 8, 10, QLatin1Char('0'));
}

void PluginDelvixSrv::handleAddCaseItem(const QList<QVariant>& caseItemList,
                                        const RequestSenderInfo& senderInfo,
                                        HDLR_DO_REQUEST_CB hdlrDoRequestCB)
{
    // Uses whatever vault is current at the call.
    handleAddCaseItem(caseItemList, senderInfo, std::move(hdlrDoRequestCB), caseDatabase());
}

void PluginDelvixSrv::handleAddCaseItem(const QList<QVariant>& caseItemList,
                                        const RequestSenderInfo& senderInfo,
                                        HDLR_DO_REQUEST_CB hdlrDoRequestCB,
                                        std::shared_ptr<CaseDatabase> pCaseDatabase,
                                        const QString& strCommand)
{
    if (caseItemList.isEmpty()) {
        return;
    }
    auto batch = std::make_shared<AddBatch>();
    batch->total = int(caseItemList.size());
    // Registered before any bookmark is asked for, so an unload during the asking still gives this
    // batch its final failure reply.
    auto pOpen = std::make_shared<OpenBatch>();
    pOpen->client = hdlrDoRequestCB;
    {
        std::lock_guard<std::mutex> lock(m_openBatchesMutex);
        m_openBatches.push_back(pOpen);
    }
    // The batch reply carries the vault and actor the batch started with, so the stored items go
    // where the case was made.
    batch->reply = BatchReply{std::move(hdlrDoRequestCB), std::move(pCaseDatabase), pOpen,
                              CaseEvidence::actor(senderInfo, strCommand)};
    const std::shared_ptr<LifeGuard> pLifeGuard = m_pLifeGuard;

    // Every reply of the batch goes out on the plug-in's thread, posted in order: a progress reply
    // can never follow the final one, not even at unload, when the posted ones are discarded with
    // the plug-in. The guard's lock is held only to post; the batch's lock only to count.
    auto finish = [pLifeGuard, batch, pOpen](bool bOk, const QVariantMap& result) {
        const auto post = [&pLifeGuard](auto step) {
            // The guard's lock keeps the destructor from clearing pPlugin between the check and
            // the post; once it is cleared, nothing more is posted.
            std::lock_guard<std::mutex> lifeLock(pLifeGuard->mutex);
            if (PluginDelvixSrv* pPlugin = pLifeGuard->pPlugin) {
                QMetaObject::invokeMethod(
                    pPlugin, [pPlugin, step] { step(pPlugin); }, Qt::QueuedConnection);
            }
        };
        const HDLR_DO_REQUEST_CB client = batch->reply;
        post([client, pOpen](PluginDelvixSrv*) {
            // A progress step that runs after the batch was answered at shutdown sends nothing.
            if (!pOpen->answered.load()) {
                client(false, RC_SUCCESS, QString(), QVariant());
            }
        });
        QList<QVariant> results;
        {
            std::lock_guard<std::mutex> lock(batch->mutex);
            if (bOk) {
                batch->results.append(result);
            }
            if (++batch->completed < batch->total) {
                return;
            }
            // The result list is copied under the lock; only the call that completes the count
            // gets past the check, so the final step is posted once.
            results = batch->results;
        }
        // Only a batch with every item answered successfully succeeds; the results hold the
        // successful items only, in the order their answers came.
        const QString code = results.size() == batch->total ? RC_SUCCESS : RC_FAILURE;
        post([code, results, client](PluginDelvixSrv* pPlugin) {
            emit pPlugin->addBookmarkResponse(code, results, client);
        });
    };

    for (const QVariant& element : caseItemList) {
        const QVariantMap item = element.toMap();
        const QString node = item.value(KEY_NODE_ID).toString();
        // A node id of the form "relay/camera" sends the bookmark over the relay to that path; one
        // without a slash names a local camera.
        const QString relay = getRelayPath(node);
        const QString camera = getCameraId(node);

        // Counts the first answer of its item only: a bookmark plug-in that answers twice must
        // neither count twice nor end the batch a second time.
        auto pAnswer = std::make_shared<ItemAnswer>();
        pAnswer->finish = finish;
        HDLR_DO_REQUEST_CB itemCallback = [pAnswer, item, relay](bool, const QString& strCode, const QString&,
                                                                 const QVariant& payload) {
            // The first call wins; the ItemAnswer destructor reads the same flag, so an item
            // released after answering is not failed again.
            if (pAnswer->answered.exchange(true)) {
                return;
            }
            if (strCode != RC_SUCCESS) {
                DELVIX_LOG(LogFacility::LevelError, "AddBookmark response failed: %s (%s)",
                           qPrintable(strCode), qPrintable(relay));
                pAnswer->finish(false, QVariantMap());
                return;
            }
            QVariantMap result = item;
            // An item that already names a bookmark keeps it; otherwise the id from the bookmark
            // answer is stored, or empty text if the answer has none.
            if (!result.contains(KEY_BOOKMARK_ID)) {
                result.insert(KEY_BOOKMARK_ID, payload.toMap().value(KEY_BM_BOOKMARK_ID).toString());
            }
            pAnswer->finish(true, result);
        };

        // A bookmark that cannot even be asked for fails its item only: the batch goes on, and its
        // final step stays the one final reply, after every progress reply.
        const auto ask = [&]() {
            // Items that need no bookmark are answered at once as successes and still pass through
            // finish, so they count toward the total.
            if (!item.value(KEY_NEED_BOOKMARK).toBool()) {
                itemCallback(true, RC_SUCCESS, QString(), QVariant());
                return;
            }
            QVariantMap request;
            request.insert(KEY_BM_CAMERA_ID, camera);
            request.insert(KEY_BM_LOCATION_ID, item.value(KEY_LOC_ID));
            request.insert(KEY_BM_START_TIMESTAMP, item.value(KEY_START_TIMESTAMP));
            request.insert(KEY_BM_END_TIMESTAMP, item.value(KEY_END_TIMESTAMP));
            request.insert(KEY_BM_DESCRIPTION, QString());
            request.insert(KEY_BM_CREATOR, QStringLiteral("admin"));
            request.insert(KEY_BM_GROUP, QStringLiteral("CaseVault"));
            if (relay.isEmpty()) {
                addBookmark(request, senderInfo, itemCallback);
            } else {
                addSubstationBookmark(request, relay, itemCallback);
            }
        };
        try {
            ask();
        } catch (...) {
            DELVIX_LOG(LogFacility::LevelError, "%s, bookmark request failed",
                       "PluginDelvixSrv::handleAddCaseItem");
            itemCallback(true, RC_FAILURE, QString(), QVariant());
        }
    }
}

// Final step of an add batch, run on the plug-in's thread. It claims the batch's open entry first,
// so a batch already answered at shutdown stores nothing; then it stores the successful items and
// answers with the batch code, or RC_FAILURE if any store fails.
void PluginDelvixSrv::addCaseItem(const QString& returnCode, const QList<QVariant>& caseItemList,
                                  HDLR_DO_REQUEST_CB hdlrDoRequestCB) const
{
    // Non-null only when the callback holds a BatchReply; other callbacks bring no open entry,
    // vault or actor.
    const BatchReply* pBatchReply = hdlrDoRequestCB.target<BatchReply>();
    if (pBatchReply && pBatchReply->pOpen) {
        if (pBatchReply->pOpen->answered.exchange(true)) {
            return; // answered already, at shutdown
        }
        std::lock_guard<std::mutex> lock(m_openBatchesMutex);
        m_openBatches.erase(std::remove(m_openBatches.begin(), m_openBatches.end(), pBatchReply->pOpen),
                            m_openBatches.end());
    }
    // With no successful item the batch code is returned with no payload and nothing is stored.
    if (caseItemList.isEmpty()) {
        reply(hdlrDoRequestCB, returnCode, QVariant());
        return;
    }
    // The vault the batch started on; a batch reply made elsewhere uses the current one.
    const std::shared_ptr<CaseDatabase> pCaseDatabase =
        pBatchReply && pBatchReply->pCaseDatabase ? pBatchReply->pCaseDatabase : caseDatabase();
    if (!pCaseDatabase) {
        replyNoCaseDatabase("addCaseItem", hdlrDoRequestCB);
        return;
    }
    QString code = returnCode;
    int caseId = 0;
    // A callback that is not a BatchReply is recorded under the actor "unknown".
    const auto sequence = pCaseDatabase->actAs(pBatchReply ? pBatchReply->actor
                                                           : CaseActor{QStringLiteral("unknown"), QString()});
    for (const QVariant& element : caseItemList) {
        const QVariantMap item = element.toMap();
        // The reply carries the record of the case named by the last item in the list.
        caseId = item.value(KEY_CASE_ID).toInt();
        if (pCaseDatabase->addCaseItem(caseId, item) < 1) {
            code = RC_FAILURE;
        }
    }
    reply(hdlrDoRequestCB, code, QVariant(pCaseDatabase->getCaseInfoMap(caseId)));
}

// Example: "R1/cam7" gives "R1", "a/b/c" gives "a", and "cam7" gives empty text.
QString PluginDelvixSrv::getRelayPath(const QString& strNodeId)
{
    if (!strNodeId.contains(QLatin1Char('/'))) {
        return QString();
    }
    return strNodeId.split(QLatin1Char('/')).at(0);
}

// Example: "R1/cam7" gives "cam7", "a/b/c" gives "b", and "cam7" stays "cam7".
QString PluginDelvixSrv::getCameraId(const QString& strNodeId)
{
    if (!strNodeId.contains(QLatin1Char('/'))) {
        return strNodeId;
    }
    return strNodeId.split(QLatin1Char('/')).at(1);
}

void PluginDelvixSrv::addBookmark(const QVariantMap& request, const RequestSenderInfo& senderInfo,
                                  const HDLR_DO_REQUEST_CB& hdlrDoRequestCB) const
{
    QObject* pBookmark = m_pPluginManager ? m_pPluginManager->GetPluginObject(PLUGIN_ID_BOOKMARK) : nullptr;
    if (!pBookmark) {
        DELVIX_LOG(LogFacility::LevelError, "%s, Load bookmarkPlugin failed", "PluginDelvixSrv::addBookmark");
        reply(hdlrDoRequestCB, RC_FAILURE, QVariant());
        return;
    }
    // With AutoConnection the call is queued when the bookmark plug-in lives on another thread;
    // invokeMethod fails when the method or an argument type is unknown to Qt, and the item's
    // callback then gets RC_FAILURE here.
    if (!QMetaObject::invokeMethod(pBookmark, "AddBookmark", Qt::AutoConnection,
                                   Q_ARG(QVariant, QVariant(request)), Q_ARG(RequestSenderInfo, senderInfo),
                                   Q_ARG(HDLR_DO_REQUEST_CB, hdlrDoRequestCB))) {
        DELVIX_LOG(LogFacility::LevelError, "InvokeMethod AddBookmark failed");
        reply(hdlrDoRequestCB, RC_FAILURE, QVariant());
    }
}

void PluginDelvixSrv::deleteBookmark(QVariantMap request, const RequestSenderInfo& senderInfo,
                                     HDLR_DO_REQUEST_CB hdlrDoRequestCB)
{
    QObject* pBookmark = m_pPluginManager ? m_pPluginManager->GetPluginObject(PLUGIN_ID_BOOKMARK) : nullptr;
    if (!pBookmark) {
        DELVIX_LOG(LogFacility::LevelError, "%s, Load bookmarkPlugin failed",
                   "PluginDelvixSrv::deleteBookmark");
        reply(hdlrDoRequestCB, RC_FAILURE, QVariant());
        return;
    }
    if (!QMetaObject::invokeMethod(pBookmark, "DeleteBookmark", Qt::AutoConnection,
                                   Q_ARG(QVariant, QVariant(request)), Q_ARG(RequestSenderInfo, senderInfo),
                                   Q_ARG(HDLR_DO_REQUEST_CB, hdlrDoRequestCB))) {
        // Nobody is answered, but a bookmark left behind must at least be visible in the log.
        DELVIX_LOG(LogFacility::LevelError, "InvokeMethod DeleteBookmark failed");
    }
}

void PluginDelvixSrv::addSubstationBookmark(const QVariantMap& request, const QString& strRelayPath,
                                            const HDLR_DO_REQUEST_CB& hdlrDoRequestCB) const
{
    // Without a relay sender, or when the relay refuses the request, the callback gets RC_FAILURE
    // here; otherwise relayResponse answers it.
    const bool bSent =
        m_pRelaySender &&
        m_pRelaySender->RelayRequest(PLUGIN_ID_BOOKMARK, QStringLiteral("AddBookmark"), QVariant(request),
                                     false, strRelayPath, relayResponse(hdlrDoRequestCB));
    if (!bSent) {
        DELVIX_LOG(LogFacility::LevelError, "Send RelayRequest AddBookmark failed: %s",
                   qPrintable(strRelayPath));
        reply(hdlrDoRequestCB, RC_FAILURE, QVariant());
    }
}

void PluginDelvixSrv::deleteSubstationBookmark(const QVariantMap& request, const QString& strRelayPath,
                                               const HDLR_DO_REQUEST_CB& hdlrDoRequestCB)
{
    // Same route as addSubstationBookmark, but a refused send is only logged and the callback is
    // not called.
    const bool bSent =
        m_pRelaySender &&
        m_pRelaySender->RelayRequest(PLUGIN_ID_BOOKMARK, QStringLiteral("DeleteBookmark"), QVariant(request),
                                     false, strRelayPath, relayResponse(hdlrDoRequestCB));
    if (!bSent) {
        DELVIX_LOG(LogFacility::LevelError, "Send RelayRequest DeleteBookmark failed: %s",
                   qPrintable(strRelayPath));
    }
}

HDLR_RELAY_RESPONSE_CB PluginDelvixSrv::relayResponse(const HDLR_DO_REQUEST_CB& hdlrDoRequestCB)
{
    // The remote code is not passed on: anything but success is a failure here.
    return [hdlrDoRequestCB](bool, QVariant result, QString strReturnCode, QString, bool) {
        if (strReturnCode == RC_SUCCESS) {
            reply(hdlrDoRequestCB, RC_SUCCESS, result);
        } else {
            reply(hdlrDoRequestCB, RC_FAILURE, QVariant());
        }
    };
}

void PluginDelvixSrv::handleDeleteCaseItemBookmark(const QList<QVariant>& caseItemList,
                                                   const RequestSenderInfo& senderInfo)
{
    // Items without a bookmark id are skipped; each other bookmark is deleted locally or over its
    // relay, and the callback only logs failures, so nothing waits on these deletions.
    for (const QVariant& element : caseItemList) {
        const QVariantMap item = element.toMap();
        const QString bookmark = item.value(KEY_BOOKMARK_ID).toString();
        if (bookmark.isEmpty()) {
            continue;
        }
        const QString node = item.value(KEY_NODE_ID).toString();
        const QString relay = getRelayPath(node);
        HDLR_DO_REQUEST_CB callback = [node, bookmark](bool, const QString& strCode, const QString&,
                                                       const QVariant&) {
            if (strCode != RC_SUCCESS) {
                DELVIX_LOG(LogFacility::LevelError,
                           "%s, delete case item bookmark failed, nodeID: %s, bookmarkID: %s",
                           "PluginDelvixSrv::handleDeleteCaseItemBookmark::<lambda_1>::operator ()",
                           qPrintable(node), qPrintable(bookmark));
            }
        };
        const QVariantMap request{{KEY_BM_BOOKMARK_ID, bookmark}};
        if (relay.isEmpty()) {
            deleteBookmark(request, senderInfo, callback);
        } else {
            deleteSubstationBookmark(request, relay, callback);
        }
    }
}
