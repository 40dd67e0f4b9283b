/*
 * Keeps three parallel files per store: float32 feature rows, one info record per row, and an int8
 * compact copy whose first row-sized record is a header. TamsaFeatureFile is the writer: open()
 * trims the vector and info files to their common row count, decides how many compact rows to
 * trust and re-encodes the rest, while append() queues rows in memory and flush() writes all three
 * files at the current row count. TamsaFeatureMap is the reader: map() maps the files read-only
 * with room to grow and reuses the previous view's mapping, time blocks and per-block trust where
 * rows are unchanged. Compact rows are read only when the header matches this encoder's constants
 * and a fingerprint of float32 row 0 and info record 0.
 */
#include "TamsaFeatureFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamsa {

namespace {

// pwrite may write fewer bytes than asked, so it loops until everything is written. EINTR retries
// and any other error fails. The offset is explicit, so the descriptor's file position is neither
// used nor moved.
bool writeAll(int fd, const void* data, size_t bytes, off_t offset)
{
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t written = ::pwrite(fd, p, bytes, offset);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += written;
        bytes -= size_t(written);
        offset += written;
    }
    return true;
}

bool readAll(int fd, void* data, size_t bytes, off_t offset)
{
    char* p = static_cast<char*>(data);
    while (bytes > 0) {
        const ssize_t got = ::pread(fd, p, bytes, offset);
        // A return of 0 means the file ended before `bytes` were read; it counts as failure, so a
        // short file never yields a partly filled buffer.
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        p += got;
        bytes -= size_t(got);
        offset += got;
    }
    return true;
}

int64_t fileSize(const std::string& path)
{
    struct stat info
    {};
    // Gives -1 when stat fails, for example when the file does not exist; the callers treat that
    // as no rows.
    return ::stat(path.c_str(), &info) == 0 ? int64_t(info.st_size) : -1;
}

// The compact file's first row-sized record. Everything the encoder's bound depends on is in it,
// so a copy made by an encoder with other parameters is never read as this one's.
struct CompactHeader
{
    char magic[8];
    uint32_t version;
    uint32_t dim;
    uint32_t rowBytes;
    // Matches the clamp in quantise, and the three floats below repeat kLargestResidual,
    // kSmallestNorm and kLargestNorm, so a copy encoded under other limits fails the byte
    // comparison.
    uint32_t codeLimit;
    float largestResidual;
    float smallestNorm;
    float largestNorm;
    uint32_t reserved;
    uint64_t fingerprint; // of the first float32 row and its record
};
static_assert(sizeof(CompactHeader) <= sizeof(CompactRow), "the header fits in one row");
// The header takes one whole row slot, so row r starts at 528 * (r + 1): row 0 at 528 and row 2 at
// 1584.
constexpr off_t kCompactHeaderBytes = off_t(sizeof(CompactRow));

off_t compactOffset(int64_t row)
{
    return kCompactHeaderBytes + off_t(row) * off_t(sizeof(CompactRow));
}

// The hash covers the bytes of float32 row 0 and of its info record. A compact file left beside
// other vector or info files gets a different header and is rebuilt instead of read.
uint64_t fingerprintOf(const float* firstVector, const FeatureRowInfo& firstInfo)
{
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    auto mix = [&hash](const void* data, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i) {
            hash = (hash ^ static_cast<const uint8_t*>(data)[i]) * 1099511628211ull;
        }
    };
    mix(firstVector, kFeatureRowBytes);
    mix(&firstInfo, sizeof firstInfo);
    return hash;
}

std::vector<char> compactHeaderFor(const float* firstVector, const FeatureRowInfo& firstInfo)
{
    // Headers are compared as whole 528-byte records, so the zero padding past the struct, and
    // header{} zeroing reserved, are part of what must match.
    std::vector<char> bytes(size_t(kCompactHeaderBytes), 0);
    CompactHeader header{};
    std::memcpy(header.magic, "TAMSAQ8", 8);
    header.version = 1;
    header.dim = uint32_t(kCompactDim);
    header.rowBytes = uint32_t(sizeof(CompactRow));
    header.codeLimit = 127;
    header.largestResidual = 0.25f;
    header.smallestNorm = 1.0f / (1 << 20);
    header.largestNorm = float(1 << 20);
    header.fingerprint = fingerprintOf(firstVector, firstInfo);
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
}

// Whether the compact file's header is this encoder's, for the float32 row 0 and record 0 of
// the files behind vectorFd and infoFd.
bool compactHeaderMatches(int compactFd, int vectorFd, int infoFd)
{
    std::vector<char> stored(static_cast<size_t>(kCompactHeaderBytes));
    std::vector<float> firstVector(kFeatureDim);
    FeatureRowInfo firstInfo{};
    // Any read that fails, for instance on an empty vector or info file, makes the header count as
    // foreign.
    return readAll(compactFd, stored.data(), stored.size(), 0) &&
           readAll(vectorFd, firstVector.data(), kFeatureRowBytes, 0) &&
           readAll(infoFd, &firstInfo, sizeof firstInfo, 0) &&
           stored == compactHeaderFor(firstVector.data(), firstInfo);
}

} // namespace

TamsaFeatureFile::TamsaFeatureFile(std::string vectorPath, std::string infoPath, std::string compactPath)
    : m_vectorPath(std::move(vectorPath))
    , m_infoPath(std::move(infoPath))
    , m_compactPath(std::move(compactPath))
{}

TamsaFeatureFile::~TamsaFeatureFile()
{
    if (m_vectorFd >= 0) {
        ::close(m_vectorFd);
    }
    if (m_infoFd >= 0) {
        ::close(m_infoFd);
    }
    if (m_compactFd >= 0) {
        ::close(m_compactFd);
    }
}

bool TamsaFeatureFile::open()
{
    // Each descriptor is opened only if it is not already open, so open() can be called again
    // after a partial failure and is also rerun on each ingest.
    if (m_vectorFd < 0) {
        m_vectorFd = ::open(m_vectorPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    }
    if (m_infoFd < 0) {
        m_infoFd = ::open(m_infoPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    }
    if (m_compactFd < 0) {
        m_compactFd = ::open(m_compactPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    }
    if (m_vectorFd < 0 || m_infoFd < 0 || m_compactFd < 0) {
        return false;
    }
    // Sizes are read on every open (each ingest): cheap, and right after a crash of a writer.
    struct stat vectorInfo
    {};
    struct stat infoInfo
    {};
    if (::fstat(m_vectorFd, &vectorInfo) != 0 || ::fstat(m_infoFd, &infoInfo) != 0) {
        return false;
    }
    // Both files are cut back to the rows they both hold whole. For example, a vector file of 3.5
    // rows and an info file of 4 rows become 3 rows each, which drops a half-written tail.
    const int64_t rows = std::min(int64_t(vectorInfo.st_size) / int64_t(kFeatureRowBytes),
                                  int64_t(infoInfo.st_size) / int64_t(sizeof(FeatureRowInfo)));
    if (vectorInfo.st_size != rows * int64_t(kFeatureRowBytes)) {
        if (::ftruncate(m_vectorFd, rows * int64_t(kFeatureRowBytes)) != 0) {
            return false;
        }
    }
    if (infoInfo.st_size != rows * int64_t(sizeof(FeatureRowInfo))) {
        if (::ftruncate(m_infoFd, rows * int64_t(sizeof(FeatureRowInfo))) != 0) {
            return false;
        }
    }
    m_rows = rows;
    // Must run after m_rows is set, because it caps the trusted rows at m_rows.
    const int64_t compactRows = trustedCompactRows();
    if (compactRows < 0) {
        return false;
    }
    // Rows past the float32 rows go; the file is never cut below them, as a search may be
    // reading them (a copy rebuilt is rewritten in place).
    struct stat compactInfo
    {};
    if (::fstat(m_compactFd, &compactInfo) != 0) {
        return false;
    }
    // With no float32 rows the compact file is emptied, header included; otherwise it keeps the
    // header plus `rows` rows, so 2 rows keep 1584 bytes.
    const int64_t keep = rows > 0 ? int64_t(compactOffset(rows)) : 0;
    if (compactInfo.st_size > keep && ::ftruncate(m_compactFd, keep) != 0) {
        return false;
    }
    return compactRows == rows || catchUpCompact(compactRows);
}

int64_t TamsaFeatureFile::trustedCompactRows()
{
    struct stat compactInfo
    {};
    if (::fstat(m_compactFd, &compactInfo) != 0) {
        return -1;
    }
    // Counts whole rows after the header; a file shorter than the header gives 0.
    const int64_t onDisk = std::max<int64_t>(0, (int64_t(compactInfo.st_size) - kCompactHeaderBytes) /
                                                    int64_t(sizeof(CompactRow)));
    // A foreign or unreadable header trusts nothing, so catchUpCompact re-encodes every row, and
    // an empty store needs no compact rows at all.
    if (m_rows == 0 || !compactHeaderMatches(m_compactFd, m_vectorFd, m_infoFd)) {
        return 0;
    }
    int64_t trusted = std::min(m_rows, onDisk);
    // Only the last kRecheckRows rows are checked, and only on this object's first call. Trust
    // ends at the first unsound row of that tail, and the rows before the tail are taken as they
    // stand. A failed read returns -1 so that open() fails.
    if (!m_rechecked) {
        std::vector<CompactRow> tail(static_cast<size_t>(std::min(trusted, kRecheckRows)));
        const int64_t first = trusted - int64_t(tail.size());
        if (!readAll(m_compactFd, tail.data(), tail.size() * sizeof(CompactRow), compactOffset(first))) {
            return -1;
        }
        for (size_t i = 0; i < tail.size(); ++i) {
            if (!compactRowSound(tail[i])) {
                trusted = first + int64_t(i);
                break;
            }
        }
        m_rechecked = true;
    }
    return trusted;
}

bool TamsaFeatureFile::writeCompactHeader(const float* firstVector, const FeatureRowInfo& firstInfo)
{
    const std::vector<char> header = compactHeaderFor(firstVector, firstInfo);
    return writeAll(m_compactFd, header.data(), header.size(), 0);
}

bool TamsaFeatureFile::catchUpCompact(int64_t compactRows)
{
    constexpr int64_t kChunk = 1024;
    std::vector<float> vectors(size_t(kChunk) * kFeatureDim);
    std::vector<CompactRow> compact(static_cast<size_t>(kChunk));
    FeatureRowInfo firstInfo{};
    std::vector<float> firstVector;
    // A rebuild from row 0 zeroes the header first and writes the real one only after every row,
    // so an interrupted rebuild leaves a header that never matches and the next open starts over.
    if (compactRows == 0) {
        // No reader may take the rows for this header's until all are rewritten: the header
        // comes last, and until then an empty one stands in its place.
        const std::vector<char> empty(size_t(kCompactHeaderBytes), 0);
        if (!writeAll(m_compactFd, empty.data(), empty.size(), 0) ||
            !readAll(m_infoFd, &firstInfo, sizeof firstInfo, 0)) {
            return false;
        }
    }
    // The rows go in chunks of 1024. With m_rows = 2500 and compactRows = 0, the chunks start at
    // 0, 1024 and 2048, the last holding 452 rows.
    for (int64_t first = compactRows; first < m_rows; first += kChunk) {
        const int64_t count = std::min(kChunk, m_rows - first);
        if (!readAll(m_vectorFd, vectors.data(), size_t(count) * kFeatureRowBytes,
                     off_t(first * int64_t(kFeatureRowBytes)))) {
            return false;
        }
        for (int64_t i = 0; i < count; ++i) {
            encodeCompactRow(vectors.data() + size_t(i) * kFeatureDim, &compact[size_t(i)]);
        }
        if (!writeAll(m_compactFd, compact.data(), size_t(count) * sizeof(CompactRow),
                      compactOffset(first))) {
            return false;
        }
        if (first == 0) {
            firstVector.assign(vectors.begin(), vectors.begin() + ptrdiff_t(kFeatureDim));
        }
    }
    // The header is written only after a rebuild from row 0; extending a trusted copy keeps the
    // header already on disk.
    return compactRows > 0 || writeCompactHeader(firstVector.data(), firstInfo);
}

// Nothing reaches disk here. The compact row is encoded from the same vector at once, so flush
// writes all three files from one batch.
int64_t TamsaFeatureFile::append(const float* vector, const FeatureRowInfo& info)
{
    const int64_t row = nextRow();
    m_pendingVectors.insert(m_pendingVectors.end(), vector, vector + kFeatureDim);
    m_pendingInfos.push_back(info);
    encodeCompactRow(vector, &m_pendingCompact.emplace_back());
    return row;
}

bool TamsaFeatureFile::flush(bool sync)
{
    if (m_pendingInfos.empty()) {
        return true;
    }
    // The rows go at offset m_rows in each file. On the first batch the header follows the rows,
    // as in catchUpCompact. With sync set, all three files are fdatasynced before the batch
    // counts.
    const bool ok = writeAll(m_vectorFd, m_pendingVectors.data(), m_pendingVectors.size() * sizeof(float),
                             off_t(m_rows * int64_t(kFeatureRowBytes))) &&
                    writeAll(m_infoFd, m_pendingInfos.data(), m_pendingInfos.size() * sizeof(FeatureRowInfo),
                             off_t(m_rows * int64_t(sizeof(FeatureRowInfo)))) &&
                    writeAll(m_compactFd, m_pendingCompact.data(),
                             m_pendingCompact.size() * sizeof(CompactRow), compactOffset(m_rows)) &&
                    (m_rows > 0 || writeCompactHeader(m_pendingVectors.data(), m_pendingInfos.front())) &&
                    (!sync || (::fdatasync(m_vectorFd) == 0 && ::fdatasync(m_infoFd) == 0 &&
                               ::fdatasync(m_compactFd) == 0));
    if (ok) {
        m_rows += int64_t(m_pendingInfos.size());
    }
    // The batch is dropped whether or not it was written. After a failure m_rows is unchanged, so
    // the next flush writes over the same offsets.
    discard();
    return ok;
}

void TamsaFeatureFile::discard()
{
    m_pendingVectors.clear();
    m_pendingInfos.clear();
    m_pendingCompact.clear();
}

// Counts rows the way open() trims them but changes nothing; a missing or empty file gives 0.
int64_t TamsaFeatureMap::rowsOnDisk(const std::string& vectorPath, const std::string& infoPath)
{
    const int64_t vectorBytes = fileSize(vectorPath);
    const int64_t infoBytes = fileSize(infoPath);
    if (vectorBytes <= 0 || infoBytes <= 0) {
        return 0;
    }
    return std::min(vectorBytes / int64_t(kFeatureRowBytes), infoBytes / int64_t(sizeof(FeatureRowInfo)));
}

int64_t TamsaFeatureMap::compactRowsOnDisk(const std::string& compactPath)
{
    // A missing file gives (-1 - 528) / 528 = -1, raised to 0; a file of 2640 bytes gives 4 rows.
    return std::max<int64_t>(0, (fileSize(compactPath) - kCompactHeaderBytes) / int64_t(sizeof(CompactRow)));
}

// Owns the three read-only mappings. Successive views share it through shared_ptr, so munmap runs
// only when the last view that uses it goes.
struct TamsaFeatureMap::Mapping
{
    void* vectorBase = nullptr;
    size_t vectorBytes = 0;
    void* infoBase = nullptr;
    size_t infoBytes = 0;
    void* compactBase = nullptr;
    size_t compactBytes = 0;
    int64_t capacityRows = 0;

    ~Mapping()
    {
        if (vectorBase) {
            ::munmap(vectorBase, vectorBytes);
        }
        if (infoBase) {
            ::munmap(infoBase, infoBytes);
        }
        if (compactBase) {
            ::munmap(compactBase, compactBytes);
        }
    }
};

namespace {

// Maps `bytes` of the file at `path` (reserving room past its end); null on failure.
void* mapFile(const std::string& path, size_t bytes, bool populate)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    // The descriptor is closed right after mmap because the mapping holds its own reference to the
    // file. The length may reach past the current end of the file.
    void* base = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED | (populate ? MAP_POPULATE : 0), fd, 0);
    ::close(fd);
    return base != MAP_FAILED ? base : nullptr;
}

} // namespace

std::shared_ptr<const TamsaFeatureMap>
TamsaFeatureMap::map(const std::string& vectorPath, const std::string& infoPath,
                     const std::string& compactPath, const std::shared_ptr<const TamsaFeatureMap>& previous)
{
    const int64_t rows = rowsOnDisk(vectorPath, infoPath);
    // Returns null when there are no whole rows or when a mapping fails.
    if (rows <= 0) {
        return nullptr;
    }
    const int64_t compactRows = std::min(rows, compactRowsOnDisk(compactPath));
    std::shared_ptr<TamsaFeatureMap> result(new TamsaFeatureMap);
    result->m_rows = rows;
    result->m_compactRows = compactRows;
    const std::shared_ptr<const Mapping> old = previous ? previous->m_mapping : nullptr;
    // The old mapping is reused when the new row count fits its capacity and, if compact rows are
    // wanted, it has a compact mapping. A shared mapping shows the files' growth within the mapped
    // length.
    if (old && rows <= old->capacityRows && (compactRows == 0 || old->compactBase)) {
        result->m_mapping = old;
    } else {
        auto mapping = std::make_shared<Mapping>();
        // Room for the files to grow by half again (at least 16384 rows) before a new mapping.
        mapping->capacityRows = std::max(rows + rows / 2, rows + 16384);
        mapping->vectorBytes = size_t(mapping->capacityRows) * kFeatureRowBytes;
        mapping->infoBytes = size_t(mapping->capacityRows) * sizeof(FeatureRowInfo);
        // What the scan reads is populated up front, so that it runs at memory speed; float32
        // rows too while some lack a compact copy (the scan reads those).
        const bool compactCovers = compactRows == rows;
        mapping->vectorBase = mapFile(vectorPath, mapping->vectorBytes, !compactCovers);
        mapping->infoBase = mapFile(infoPath, mapping->infoBytes, true);
        if (compactRows > 0) {
            mapping->compactBytes = size_t(compactOffset(mapping->capacityRows));
            mapping->compactBase = mapFile(compactPath, mapping->compactBytes, true);
        }
        if (!mapping->vectorBase || !mapping->infoBase || (compactRows > 0 && !mapping->compactBase)) {
            return nullptr;
        }
        // Once compact rows cover the file, float32 rows are read one by one (the few rows that
        // compact scores cannot rule out, and the hits handed out): read-ahead would only waste
        // memory and, on a cold cache, time.
        ::madvise(mapping->vectorBase, mapping->vectorBytes, compactCovers ? MADV_RANDOM : MADV_SEQUENTIAL);
        result->m_mapping = mapping;
    }
    result->m_vectors = static_cast<const float*>(result->m_mapping->vectorBase);
    result->m_infos = static_cast<const FeatureRowInfo*>(result->m_mapping->infoBase);
    const auto* compactFile = static_cast<const char*>(result->m_mapping->compactBase);
    result->m_compact =
        compactFile ? reinterpret_cast<const CompactRow*>(compactFile + kCompactHeaderBytes) : nullptr;
    // The mapped header is checked against one built from the mapped row 0 and info record 0; on a
    // mismatch the view reads no compact rows.
    if (compactRows > 0 &&
        std::memcmp(compactFile, compactHeaderFor(result->m_vectors, result->m_infos[0]).data(),
                    size_t(kCompactHeaderBytes)) != 0) {
        result->m_compactRows = 0; // another version's copy, or another file's: read none of it
    }

    // The time index: complete blocks of the previous view stay as they are.
    auto blocks = std::make_shared<std::vector<TimeBlock>>();
    int64_t firstRow = 0;
    if (previous && previous->m_blocks) {
        // Taking the smaller row count keeps copied blocks within this view if the files shrank.
        // The previous view's partial last block is rebuilt from its first row.
        const size_t complete = size_t(std::min(previous->m_rows, rows) / kTimeBlockRows);
        blocks->assign(previous->m_blocks->begin(), previous->m_blocks->begin() + ptrdiff_t(complete));
        firstRow = int64_t(complete) * kTimeBlockRows;
    }
    for (int64_t row = firstRow; row < rows; ++row) {
        const FeatureRowInfo& info = result->m_infos[row];
        if (row % kTimeBlockRows == 0) {
            blocks->push_back({info.startTime, info.endTime});
        } else {
            TimeBlock& block = blocks->back();
            block.firstStart = std::min(block.firstStart, info.startTime);
            block.lastEnd = std::max(block.lastEnd, info.endTime);
        }
    }
    result->m_blocks = std::move(blocks);

    // Which blocks' compact rows may be read: sound blocks of the previous view that it read
    // whole stay so (the rows do not change); the rest are checked row by row.
    auto trusted = std::make_shared<std::vector<bool>>();
    // Rounds up, so a partial last block of compact rows gets its own flag.
    const size_t blockCount = size_t((result->m_compactRows + kTimeBlockRows - 1) / kTimeBlockRows);
    trusted->reserve(blockCount);
    for (size_t b = 0; b < blockCount; ++b) {
        const int64_t first = int64_t(b) * kTimeBlockRows;
        const int64_t end = std::min(result->m_compactRows, first + kTimeBlockRows);
        // A block keeps the previous view's trust only if that view held the whole block and
        // trusted it and the block is whole here; a partial block is rechecked on every map.
        bool sound = previous && previous->m_compactRows >= first + kTimeBlockRows &&
                     end == first + kTimeBlockRows && previous->compactTrusted(b);
        for (int64_t row = first; !sound && row < end; ++row) {
            if (!compactRowSound(result->m_compact[row])) {
                break;
            }
            // sound becomes true only when the last row of the block passes, so one unsound row
            // marks the whole block untrusted.
            sound = row + 1 == end;
        }
        trusted->push_back(sound);
        // m_rejected records whether any block failed the check.
        result->m_rejected = result->m_rejected || !sound;
    }
    result->m_trusted = std::move(trusted);
    return result;
}

} // namespace tamsa
