/*
 * Runs one query against the object store, either as an ordered walk over SQLite rows or as a
 * similarity scan over the feature files. next() is the only entry point. Its first call runs
 * start(), which prepares the by-rowid statement and then does one of two things: it opens one
 * cursor per location for a plain search, or it runs runScan() for a feature search. runScan()
 * scores the feature rows in the time window on worker threads, checks each hit against its
 * object's SQLite row and sorts the survivors into m_hits. Later calls hand out one record each
 * through fill(). Abort is polled between steps, inside the scan and through a SQLite progress
 * handler.
 */
#include "TamsaSearch.h"

#include "TamsaCameraObject.h"
#include "TamsaCosine.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tamsa {

namespace {

// Indexes into the select list of kColumns, in the same order; rowMatches, runScan and fill read
// columns through them, so the two must change together.
enum Column
{
    ColRowId,
    ColObjectId,
    ColType,
    ColStart,
    ColEnd,
    ColAttributes,
    ColPlate,
    ColTrajectory,
    ColThumbnails,
    ColBodyRow,
    ColFaceRow,
    ColLocation
};

// The select list shared by every statement here; callers append a WHERE clause, which is why it
// ends with a space.
const char* const kColumns =
    "SELECT rid, object_id, type, start_time, end_time, attributes, plate, trajectory, "
    "thumbnails, body_row, face_row, location FROM objects ";

// Rows per unit of scan work: a few MB, so Abort is noticed within a millisecond or so.
constexpr int64_t kScanChunkRows = 2048;
// Below this many rows one thread scans (starting threads would cost more than it saves).
constexpr int64_t kParallelScanRows = 32768;

// Process-wide totals read by scanCounts(). Compact rows are the rows in trusted compact blocks.
// Rescored rows are those among them that the compact filter kept. Fallback rows were scored in
// float32 because no trusted copy covered their block. Rows scanned with no usable compact query
// count in none of them.
std::atomic<uint64_t> g_compactRows{0};
std::atomic<uint64_t> g_rescoredRows{0};
std::atomic<uint64_t> g_fallbackRows{0};

// Each worker adds its local counts once per scan, not once per row, so threads do not contend on
// these atomics.
void addScanCounts(const TamsaSearch::ScanCounts& counts)
{
    g_compactRows += counts.compactRows;
    g_rescoredRows += counts.rescoredRows;
    g_fallbackRows += counts.fallbackRows;
}

// TAMSA_SCAN=float32 turns the compact copy off, read at every scan (benchmarks compare both ways).
bool compactScanWanted()
{
    // Read on every call, so the variable can change between scans without a restart.
    const char* mode = std::getenv("TAMSA_SCAN");
    return !(mode && std::strcmp(mode, "float32") == 0);
}

// SQLite calls this every 4096 virtual-machine steps while next() is running; a nonzero return
// interrupts the step, which then fails, and advance() reports that as TAMSA_E_ABORTED.
int progressHandler(void* search)
{
    return static_cast<const TamsaSearch*>(search)->aborted() ? 1 : 0;
}

// The view points into SQLite's buffer and stays valid only until the statement is stepped, reset
// or finalized; a NULL column gives an empty view.
std::string_view columnText(sqlite3_stmt* statement, int column)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text ? std::string_view(text, size_t(sqlite3_column_bytes(statement, column)))
                : std::string_view();
}

// A float32 match before its object is checked: the object rowid the row record names, the file's
// location and kind (0 body, 1 face, the index into queries), the row index and the cosine.
struct RawHit
{
    int64_t rowId;
    uint32_t location;
    int kind;
    int64_t row;
    float score;
};

} // namespace

// openCount, when given, counts live searches: it goes up here and down in the destructor.
TamsaSearch::TamsaSearch(std::shared_ptr<TamsaStore> store, sqlite3* db, TamsaQuery query,
                         std::shared_ptr<std::atomic<int>> openCount)
    : m_store(std::move(store))
    , m_db(db)
    , m_query(std::move(query))
    , m_openCount(std::move(openCount))
{
    if (m_openCount) {
        ++*m_openCount;
    }
}

TamsaSearch::~TamsaSearch()
{
    // The handler goes first: finalizing the last statement of a connection already closed by
    // a caller that broke the order frees the connection.
    sqlite3_progress_handler(m_db, 0, nullptr, nullptr);
    // m_byRowId is still null when next() never ran; sqlite3_finalize accepts null.
    for (Cursor& cursor : m_cursors) {
        sqlite3_finalize(cursor.statement);
    }
    sqlite3_finalize(m_byRowId);
    if (m_openCount) {
        --*m_openCount;
    }
}

int32_t TamsaSearch::next(TTAMSA_OBJECTMETAINFO_RESULT* result)
{
    // The size check comes before anything else, so a caller built against another layout of the
    // result gets no write into it.
    if (!result || result->wSize != sizeof(TTAMSA_OBJECTMETAINFO_RESULT)) {
        return TAMSA_E_INVALID_ARGUMENT;
    }
    if (aborted()) {
        return TAMSA_E_ABORTED;
    }
    if (m_finished) {
        return TAMSA_E_NO_MORE_RECORDS;
    }
    // Long SQLite steps (a selective condition over many rows) must notice Abort too.
    sqlite3_progress_handler(m_db, 4096, progressHandler, this);
    // start() runs only on the first call; its status replaces OK and decides whether a record is
    // fetched.
    int32_t status = TAMSA_OK;
    if (!m_started) {
        m_started = true;
        status = start();
    }
    // When start() matched nothing, there are no cursors and no hits, so this first fetch returns
    // TAMSA_E_NO_MORE_RECORDS.
    if (status == TAMSA_OK) {
        status = m_query.isFeatureSearch() ? nextHit(result) : nextFromCursors(result);
    }
    // An abort seen during the call overrides any status, even one for a record already filled.
    if (aborted()) {
        status = TAMSA_E_ABORTED;
    }
    // Only the end of the records sets finished; an error status leaves the search in its current
    // state.
    if (status == TAMSA_E_NO_MORE_RECORDS) {
        m_finished = true;
    }
    return status;
}

int32_t TamsaSearch::start()
{
    // Prepared for both kinds of search: runScan() checks hits with it, nextHit() fetches them,
    // and fill() reads it with the same column indexes as a cursor.
    if (sqlite3_prepare_v2(m_db, (std::string(kColumns) + "WHERE rid = ?1").c_str(), -1, &m_byRowId,
                           nullptr) != SQLITE_OK) {
        return TAMSA_E_IO;
    }
    if (m_query.m_locations.empty() || m_query.m_startTime > m_query.m_endTime) {
        return TAMSA_OK; // matches nothing: the first Next reports the end
    }
    return m_query.isFeatureSearch() ? runScan() : startCursors();
}

int32_t TamsaSearch::startCursors()
{
    // Objects overlap the window when start <= window end and end >= window start; the longest
    // stay stored bounds the start from below, so the index range stays tight.
    int64_t longest = 0;
    // Without a max_duration row, longest stays 0 and the lower bound is the window start itself.
    sqlite3_stmt* meta = nullptr;
    if (sqlite3_prepare_v2(m_db, "SELECT value FROM meta WHERE name = 'max_duration'", -1, &meta, nullptr) !=
        SQLITE_OK) {
        return TAMSA_E_IO;
    }
    if (sqlite3_step(meta) == SQLITE_ROW) {
        longest = sqlite3_column_int64(meta, 0);
    }
    sqlite3_finalize(meta);
    // Example: a window starting at 1000 with a longest stay of 300 gives start_time from 700. An
    // object starting at 700 and lasting 300 ends at 1000, so it is still found. The bound is
    // clamped at 0 because times are unsigned.
    const int64_t lowest = std::max<int64_t>(0, int64_t(m_query.m_startTime) - longest);

    // ?2 and ?3 bound start_time to a range the location index can use; ?4 then filters on
    // end_time.
    std::string sql =
        std::string(kColumns) + "WHERE location = ?1 AND start_time BETWEEN ?2 AND ?3 AND end_time >= ?4";
    if (!m_query.m_objectType.empty()) {
        sql += " AND type = ?5";
    }
    if (m_query.m_hasPlate) {
        sql += " AND plate <> ''";
    }
    sql += m_query.m_descending ? " ORDER BY start_time DESC" : " ORDER BY start_time";
    // Kept so that openCursor() can open later locations with the same SQL and bounds when they
    // are opened lazily.
    m_cursorSql = sql;
    m_cursors.reserve(m_query.m_locations.size());
    m_lowestStart = lowest;
    for (uint32_t location : m_query.m_locations) {
        const int32_t status = openCursor(location);
        if (status != TAMSA_OK) {
            return status;
        }
        if (m_query.m_doNotSort && m_cursors.back().hasRow) {
            break; // unsorted: the other locations are opened when this one is done
        }
    }
    return TAMSA_OK;
}

int32_t TamsaSearch::openCursor(uint32_t location)
{
    // The cursor is pushed before its first step, so a failing step still leaves the statement in
    // m_cursors, where the destructor finalizes it.
    Cursor cursor;
    cursor.location = location;
    if (sqlite3_prepare_v2(m_db, m_cursorSql.c_str(), -1, &cursor.statement, nullptr) != SQLITE_OK) {
        return TAMSA_E_IO;
    }
    sqlite3_bind_int64(cursor.statement, 1, location);
    sqlite3_bind_int64(cursor.statement, 2, m_lowestStart);
    sqlite3_bind_int64(cursor.statement, 3, m_query.m_endTime);
    sqlite3_bind_int64(cursor.statement, 4, m_query.m_startTime);
    if (!m_query.m_objectType.empty()) {
        // SQLITE_STATIC is possible because m_query, and with it the type string, lives as long as
        // the statement.
        sqlite3_bind_text(cursor.statement, 5, m_query.m_objectType.c_str(), -1, SQLITE_STATIC);
    }
    m_cursors.push_back(cursor);
    return advance(&m_cursors.back());
}

int32_t TamsaSearch::advance(Cursor* cursor)
{
    // Clearing consumed means nextFromCursors() will not step this cursor again before its row is
    // handed out.
    cursor->consumed = false;
    for (;;) {
        if (aborted()) {
            return TAMSA_E_ABORTED;
        }
        const int rc = sqlite3_step(cursor->statement);
        if (rc == SQLITE_DONE) {
            cursor->hasRow = false;
            return TAMSA_OK;
        }
        if (rc != SQLITE_ROW) {
            cursor->hasRow = false;
            return aborted() ? TAMSA_E_ABORTED : TAMSA_E_IO;
        }
        // Conditions the SQL cannot express (attributes, trace) are checked here, and rows failing
        // them are stepped past.
        if (rowMatches(cursor->statement)) {
            cursor->hasRow = true;
            return TAMSA_OK;
        }
    }
}

int32_t TamsaSearch::nextFromCursors(TTAMSA_OBJECTMETAINFO_RESULT* result)
{
    // A cursor whose row went out on the previous call is stepped only now, at the start of the
    // next one.
    for (Cursor& cursor : m_cursors) {
        if (cursor.consumed) {
            const int32_t status = advance(&cursor);
            if (status != TAMSA_OK) {
                return status;
            }
        }
    }
    Cursor* best = nullptr;
    if (m_query.m_doNotSort) {
        // Location after location; the next location's cursor opens once this one is drained.
        while (!best) {
            // m_cursors.size() is also the index of the next location to open, because locations
            // are opened in query order.
            for (Cursor& cursor : m_cursors) {
                if (cursor.hasRow) {
                    best = &cursor;
                    break;
                }
            }
            if (best || m_cursors.size() == m_query.m_locations.size()) {
                break;
            }
            const int32_t status = openCursor(m_query.m_locations[m_cursors.size()]);
            if (status != TAMSA_OK) {
                return status;
            }
        }
    } else {
        // Merge step: among the cursors holding a row, the one with the lowest start time (highest
        // when descending) wins. A tie goes to the earlier cursor, because the comparison is
        // strict.
        int64_t bestStart = 0;
        for (Cursor& cursor : m_cursors) {
            if (!cursor.hasRow) {
                continue;
            }
            const int64_t start = sqlite3_column_int64(cursor.statement, ColStart);
            if (!best || (m_query.m_descending ? start > bestStart : start < bestStart)) {
                best = &cursor;
                bestStart = start;
            }
        }
    }
    if (!best) {
        return TAMSA_E_NO_MORE_RECORDS;
    }
    // Plain searches carry no similarity, so both scores are 0.
    fill(best->statement, 0, 0, result);
    best->consumed = true;
    return TAMSA_OK;
}

bool TamsaSearch::rowMatches(sqlite3_stmt* statement) const
{
    // Without attribute, plate or trace conditions every row matches, and no columns are read.
    const bool needsRow = m_query.needsAttributes() || m_query.m_hasPlate || !m_query.m_trace.empty();
    if (!needsRow) {
        return true;
    }
    // Trailing bytes that do not fill a whole point are dropped; a NULL blob gives a count of 0.
    const auto* points = static_cast<const TrajectoryPoint*>(sqlite3_column_blob(statement, ColTrajectory));
    const size_t pointCount =
        size_t(sqlite3_column_bytes(statement, ColTrajectory)) / sizeof(TrajectoryPoint);
    return m_query.matchesObject(columnText(statement, ColAttributes), columnText(statement, ColPlate),
                                 points, points ? pointCount : 0,
                                 uint32_t(sqlite3_column_int64(statement, ColStart)),
                                 uint32_t(sqlite3_column_int64(statement, ColEnd)));
}

const float* TamsaSearch::vectorOf(uint32_t location, FeatureKind kind, int64_t row, int64_t rowId)
{
    // One cached map per location and kind. It is replaced only when the row lies beyond it, by a
    // map asked to cover at least row + 1 rows.
    std::shared_ptr<const TamsaFeatureMap>& map = m_maps[{location, int(kind)}];
    if (!map || map->rows() <= row) {
        map = m_store->featureMap(location, kind, row + 1);
    }
    // A row lost with a power failure may since hold another object's vector: only the object's own.
    return map && row >= 0 && row < map->rows() && map->info(row).objectRowId == rowId ? map->vector(row)
                                                                                       : nullptr;
}

float TamsaSearch::score(const std::vector<float>& query, float queryNorm2, const float* row) const
{
    // A query shorter than kFeatureDim is compared with the row's first query.size() floats only.
    if (query.empty() || !row || query.size() > kFeatureDim) {
        return 0; // a query longer than the stored vectors scores 0, as the plug-in's own rule says
    }
    float dot = 0;
    float norm2 = 0;
    dotNormBest()(query.data(), row, query.size(), &dot, &norm2);
    return cosineFromParts(dot, queryNorm2, norm2);
}

TamsaSearch::ScanCounts TamsaSearch::scanCounts()
{
    // Three separate loads, so the totals may come from different moments while other scans are
    // adding to them.
    return {g_compactRows.load(), g_rescoredRows.load(), g_fallbackRows.load()};
}

int32_t TamsaSearch::runScan()
{
    // A chunk of rows [begin, end) of one map; begin is always a multiple of kTimeBlockRows.
    struct Task
    {
        std::shared_ptr<const TamsaFeatureMap> map;
        uint32_t location;
        FeatureKind kind;
        int64_t begin;
        int64_t end;
    };
    // Squared norms of the two queries, computed once; index 0 is body and index 1 is face,
    // matching FeatureKind.
    float queryNorm2[2] = {0, 0};
    const std::vector<float>* queries[2] = {&m_query.m_body, &m_query.m_face};
    // Compact scores only rule rows out; whatever they cannot rule out is scored in float32 below.
    std::vector<CompactQuery> compactQueries(2);
    std::vector<Task> tasks;
    int64_t totalRows = 0;
    for (int kind = 0; kind < 2; ++kind) {
        const std::vector<float>& query = *queries[kind];
        // A missing kind is skipped, and so is a query longer than a stored row, which could never
        // score.
        if (query.empty() || query.size() > kFeatureDim) {
            continue;
        }
        float dot = 0;
        dotNormScalar()(query.data(), query.data(), query.size(), &dot, &queryNorm2[kind]);
        if (compactScanWanted()) {
            encodeCompactQuery(query, kScoreThreshold, &compactQueries[size_t(kind)]);
        }
        for (uint32_t location : m_query.m_locations) {
            // The map is cached in m_maps, so vectorOf() reuses it when the hits are checked.
            std::shared_ptr<const TamsaFeatureMap> map = m_store->featureMap(location, FeatureKind(kind));
            if (!map) {
                continue;
            }
            m_maps[{location, kind}] = map;
            // Runs of time blocks that can hold rows overlapping the window, cut into chunks.
            const std::vector<TimeBlock>& blocks = map->timeBlocks();
            // Example: window [100, 200] with blocks 0 [0, 90], 1 [80, 150], 2 [150, 300] and 3
            // [250, 400]. Block 0 ends before the window, blocks 1 and 2 form a run, and block 3
            // starts after it. That gives rows 256 to 768, one task of 512 rows.
            for (size_t b = 0; b < blocks.size();) {
                if (blocks[b].firstStart > m_query.m_endTime || blocks[b].lastEnd < m_query.m_startTime) {
                    ++b;
                    continue;
                }
                size_t last = b;
                while (last + 1 < blocks.size() && blocks[last + 1].firstStart <= m_query.m_endTime &&
                       blocks[last + 1].lastEnd >= m_query.m_startTime) {
                    ++last;
                }
                // The last block of a map may be partial, so the run stops at rows().
                const int64_t runEnd = std::min(map->rows(), int64_t(last + 1) * kTimeBlockRows);
                for (int64_t begin = int64_t(b) * kTimeBlockRows; begin < runEnd; begin += kScanChunkRows) {
                    tasks.push_back(
                        {map, location, FeatureKind(kind), begin, std::min(runEnd, begin + kScanChunkRows)});
                }
                totalRows += runEnd - int64_t(b) * kTimeBlockRows;
                b = last + 1;
            }
        }
    }

    // Kernels are chosen once here, before any thread starts.
    const DotNormFn kernel = dotNormBest();
    const CompactFilterFn compactFilter = compactFilterBest();
    // Each increment hands out one task to exactly one worker; workers stop when the tasks run out
    // or on Abort.
    std::atomic<size_t> nextTask{0};
    auto work = [&](std::vector<RawHit>* hits) {
        // Sized for one block, because the filter is given at most one block of rows and reports
        // indexes within it.
        std::vector<uint32_t> kept(static_cast<size_t>(kTimeBlockRows));
        ScanCounts counts;
        for (size_t t = nextTask++; t < tasks.size() && !aborted(); t = nextTask++) {
            const Task& task = tasks[t];
            const std::vector<float>& query = *queries[int(task.kind)];
            const float qn2 = queryNorm2[int(task.kind)];
            auto scoreRow = [&](int64_t row) {
                const FeatureRowInfo& info = task.map->info(row);
                // Blocks only bound their rows' times, so each row is checked against the window
                // again.
                if (info.startTime > m_query.m_endTime || info.endTime < m_query.m_startTime) {
                    return;
                }
                float dot = 0;
                float norm2 = 0;
                kernel(query.data(), task.map->vector(row), query.size(), &dot, &norm2);
                const float cosine = cosineFromParts(dot, qn2, norm2);
                if (cosine >= kScoreThreshold) {
                    hits->push_back({info.objectRowId, task.location, int(task.kind), row, cosine});
                }
            };
            // Rows with a sound compact copy are scored in float32 only when it cannot rule them
            // out; the others (no copy, or a block holding a rejected one) are all scored.
            const CompactQuery& compactQuery = compactQueries[size_t(task.kind)];
            // Pieces end at block boundaries, because trust is decided per block.
            for (int64_t begin = task.begin; begin < task.end;) {
                const size_t block = size_t(begin / kTimeBlockRows);
                const int64_t end = std::min(task.end, int64_t(block + 1) * kTimeBlockRows);
                if (!compactQuery.usable) {
                    for (int64_t row = begin; row < end; ++row) {
                        scoreRow(row);
                    }
                } else if (end <= task.map->compactRows() && task.map->compactTrusted(block)) {
                    const size_t count = compactFilter(compactQuery, &task.map->compact(begin),
                                                       size_t(end - begin), kept.data());
                    for (size_t k = 0; k < count; ++k) {
                        scoreRow(begin + int64_t(kept[k]));
                    }
                    counts.compactRows += uint64_t(end - begin);
                    counts.rescoredRows += count;
                } else {
                    for (int64_t row = begin; row < end; ++row) {
                        scoreRow(row);
                    }
                    counts.fallbackRows += uint64_t(end - begin);
                }
                begin = end;
            }
        }
        addScanCounts(counts);
    };
    // Example: 40000 rows on an 8-core machine gives 4 threads; 20000 rows gives 1. The max covers
    // hardware_concurrency() returning 0.
    const unsigned threadCount =
        totalRows >= kParallelScanRows ? std::max(1u, std::min(4u, std::thread::hardware_concurrency())) : 1u;
    // Each worker appends only to its own vector, so hits need no lock; the calling thread is
    // worker 0.
    std::vector<std::vector<RawHit>> perThread(threadCount);
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < threadCount; ++i) {
        threads.emplace_back(work, &perThread[i]);
    }
    work(&perThread[0]);
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (aborted()) {
        return TAMSA_E_ABORTED;
    }
    // The order of hits across threads depends on scheduling; the sort below makes it
    // deterministic.
    std::vector<RawHit> raw;
    for (std::vector<RawHit>& hits : perThread) {
        raw.insert(raw.end(), hits.begin(), hits.end());
    }
    // Scan order (location, kind, row) is the cheap order kept for bDoNotSort.
    std::stable_sort(raw.begin(), raw.end(), [](const RawHit& a, const RawHit& b) {
        return std::tie(a.location, a.kind, a.row) < std::tie(b.location, b.kind, b.row);
    });

    // Check each hit against its object: still current (not replaced), and every other condition.
    std::map<int64_t, size_t> seen;
    // An object is kept once, for its first hit in scan order; for the same location, that is its
    // body hit when it has one.
    for (const RawHit& hit : raw) {
        if (aborted()) {
            return TAMSA_E_ABORTED;
        }
        if (seen.count(hit.rowId)) {
            continue;
        }
        // The statement still holds the previous hit's row, so it is reset before the new rowid is
        // bound.
        sqlite3_reset(m_byRowId);
        sqlite3_bind_int64(m_byRowId, 1, hit.rowId);
        if (sqlite3_step(m_byRowId) != SQLITE_ROW) {
            continue; // a row left by a crashed ingest
        }
        // The hit counts only if the object's row still points at this very file row; otherwise it
        // is an old row left by a replacement.
        sqlite3_stmt* s = m_byRowId;
        const int rowColumn = hit.kind == 0 ? ColBodyRow : ColFaceRow;
        if (uint32_t(sqlite3_column_int64(s, ColLocation)) != hit.location ||
            sqlite3_column_type(s, rowColumn) == SQLITE_NULL ||
            sqlite3_column_int64(s, rowColumn) != hit.row) {
            continue; // the object was replaced; its current row is scanned separately
        }
        if (uint32_t(sqlite3_column_int64(s, ColStart)) > m_query.m_endTime ||
            uint32_t(sqlite3_column_int64(s, ColEnd)) < m_query.m_startTime) {
            continue;
        }
        if (!m_query.m_objectType.empty() && columnText(s, ColType) != m_query.m_objectType) {
            continue;
        }
        if (m_query.m_hasPlate && columnText(s, ColPlate).empty()) {
            continue;
        }
        if (!rowMatches(s)) {
            continue;
        }
        // The kind that did not hit is scored from the object's stored vector, or 0 without one.
        // Example: a body hit of 0.8 with a face score of 0.6 gives score 0.8 and faceScore 0.6.
        Hit kept;
        kept.rowId = hit.rowId;
        kept.startTime = uint32_t(sqlite3_column_int64(s, ColStart));
        const int otherColumn = hit.kind == 0 ? ColFaceRow : ColBodyRow;
        const FeatureKind otherKind = hit.kind == 0 ? FeatureKind::Face : FeatureKind::Body;
        float other = 0;
        if (sqlite3_column_type(s, otherColumn) != SQLITE_NULL) {
            const std::vector<float>& query = *queries[int(otherKind)];
            other = score(query, queryNorm2[int(otherKind)],
                          query.empty() ? nullptr
                                        : vectorOf(hit.location, otherKind,
                                                   sqlite3_column_int64(s, otherColumn), hit.rowId));
        }
        kept.score = hit.kind == 0 ? hit.score : other;
        kept.faceScore = hit.kind == 0 ? other : hit.score;
        seen[hit.rowId] = m_hits.size();
        m_hits.push_back(kept);
    }
    // Leaves the statement reset between calls.
    sqlite3_reset(m_byRowId);
    // Sorted by the better of the two scores, high first, then by earlier start; the stable sort
    // keeps scan order among full ties.
    if (!m_query.m_doNotSort) {
        std::stable_sort(m_hits.begin(), m_hits.end(), [](const Hit& a, const Hit& b) {
            const float bestA = std::max(a.score, a.faceScore);
            const float bestB = std::max(b.score, b.faceScore);
            if (bestA != bestB) {
                return bestA > bestB;
            }
            return a.startTime < b.startTime;
        });
    }
    return TAMSA_OK;
}

int32_t TamsaSearch::nextHit(TTAMSA_OBJECTMETAINFO_RESULT* result)
{
    // m_hits holds only rowids and scores; the row is fetched again here, and an object no longer
    // found is skipped.
    while (m_nextHit < m_hits.size()) {
        const Hit& hit = m_hits[m_nextHit++];
        sqlite3_reset(m_byRowId);
        sqlite3_bind_int64(m_byRowId, 1, hit.rowId);
        if (sqlite3_step(m_byRowId) == SQLITE_ROW) {
            fill(m_byRowId, hit.score, hit.faceScore, result);
            // fill() copied what it needs into members, so the row can be released now.
            sqlite3_reset(m_byRowId);
            return TAMSA_OK;
        }
    }
    return TAMSA_E_NO_MORE_RECORDS;
}

// The result points into m_type, m_attributes, m_trajectory and m_thumbnails, so it stays valid
// only until the next fill().
void TamsaSearch::fill(sqlite3_stmt* s, float score, float faceScore, TTAMSA_OBJECTMETAINFO_RESULT* result)
{
    const uint32_t location = uint32_t(sqlite3_column_int64(s, ColLocation));
    m_type.assign(columnText(s, ColType));
    m_attributes.assign(columnText(s, ColAttributes));
    const auto* blob = static_cast<const double*>(sqlite3_column_blob(s, ColTrajectory));
    const size_t blobBytes = size_t(sqlite3_column_bytes(s, ColTrajectory));
    // A NULL blob gives an empty trajectory, which is handed out as a null pointer below.
    m_trajectory.assign(blob, blob ? blob + blobBytes / sizeof(double) : blob);

    // Vectors live in the feature files; they become text only here, for the records handed out,
    // spliced in where the stored text holds their marker.
    const std::string_view stored = columnText(s, ColThumbnails);
    m_thumbnails.clear();
    // Reserves room for two vectors of 512 floats at about 13 characters each.
    m_thumbnails.reserve(stored.size() + 2 * 512 * 13);
    size_t from = 0;
    // The stored text is copied through unchanged, except that each marker character is replaced
    // by the text of its kind's vector.
    for (size_t at = 0; at < stored.size(); ++at) {
        const char c = stored[at];
        if (c != kBodyMarker && c != kFaceMarker) {
            continue;
        }
        m_thumbnails.append(stored, from, at - from);
        from = at + 1;
        const int rowColumn = c == kBodyMarker ? ColBodyRow : ColFaceRow;
        const FeatureKind kind = c == kBodyMarker ? FeatureKind::Body : FeatureKind::Face;
        const float* vector = sqlite3_column_type(s, rowColumn) == SQLITE_NULL
                                  ? nullptr
                                  : vectorOf(location, kind, sqlite3_column_int64(s, rowColumn),
                                             sqlite3_column_int64(s, ColRowId));
        if (vector) {
            appendFloatArray(&m_thumbnails, vector, kFeatureDim);
        } else {
            m_thumbnails.append("null"); // a row lost with a power failure (see TamsaStore)
        }
    }
    m_thumbnails.append(stored, from, std::string_view::npos);

    // Zeroes the record except its first two bytes, so fields not set below read as zero or null.
    std::memset(reinterpret_cast<char*>(result) + 2, 0, sizeof(*result) - 2);
    result->qwObjectId = uint64_t(sqlite3_column_int64(s, ColObjectId));
    result->dwLocationNumber = location;
    result->pszObjectType = m_type.c_str();
    result->pszAttributes = m_attributes.c_str();
    result->dwStartTime = uint32_t(sqlite3_column_int64(s, ColStart));
    result->dwEndTime = uint32_t(sqlite3_column_int64(s, ColEnd));
    result->pTrajectory = m_trajectory.empty() ? nullptr : m_trajectory.data();
    result->dwTrajectoryBytes = uint32_t(m_trajectory.size() * sizeof(double));
    result->pszThumbnails = m_thumbnails.c_str();
    result->fScore = score;
    result->fFaceScore = faceScore;
}

} // namespace tamsa
