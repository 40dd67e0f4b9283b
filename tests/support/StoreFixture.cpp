/*
 * Test helpers for the object-metadata store: seeded unit vectors, JSON answers built from
 * ObjectSpec lists for putting into the store, query records filled from QueryOptions, handle
 * opening, and searches run to their end with each result copied. The record makeQuery builds
 * points into the options and the caller's location vector, so searchStore keeps both alive
 * through First, Next and Close. The fixture opens a handle on its storage path in SetUp. TearDown
 * releases that handle, then checks that repeated open, search and release rounds leave the
 * process's open descriptors unchanged.
 */
#include "StoreFixture.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <random>

namespace storetest {

std::vector<float> randomUnitVector(uint32_t seed)
{
    // A fixed mt19937 seed gives the same normal samples, so equal seeds always give equal
    // vectors. The norm is summed in double before each component is divided by it.
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> vector(kDim);
    std::generate(vector.begin(), vector.end(), [&] { return normal(random); });
    const double norm = std::sqrt(std::inner_product(vector.begin(), vector.end(), vector.begin(), 0.0));
    std::transform(vector.begin(), vector.end(), vector.begin(), [norm](float v) { return float(v / norm); });
    return vector;
}

std::vector<float> noisyCopy(const std::vector<float>& base, float noise, uint32_t seed)
{
    // The noise direction is a unit vector of its own seed. The sum base + noise * direction is
    // not renormalised, so its length is not 1.
    std::vector<float> copy = randomUnitVector(seed);
    std::transform(base.begin(), base.end(), copy.begin(), copy.begin(),
                   [noise](float b, float c) { return b + noise * c; });
    return copy;
}

float plainCosine(const std::vector<float>& a, const std::vector<float>& b)
{
    const auto dot = [](const std::vector<float>& x, const std::vector<float>& y) {
        return std::inner_product(x.begin(), x.end(), y.begin(), 0.0);
    };
    // A zero vector makes the division NaN, and std::max(0.0, NaN) returns 0.0. Opposite vectors
    // also give 0, never a negative cosine.
    return a.size() != b.size() ? 0.0f : float(std::max(0.0, dot(a, b) / std::sqrt(dot(a, a) * dot(b, b))));
}

std::string jsonArray(const std::vector<float>& values)
{
    std::string text = "[";
    char buffer[32];
    for (float value : values) {
        // to_chars writes the shortest form that reads back the same float. A comma goes before
        // every value once text is longer than "[", so {0.5, 1} gives [0.5,1].
        text.append(text.size() > 1 ? "," : "").append(buffer, std::to_chars(buffer, buffer + 32, value).ptr);
    }
    return text + "]";
}

std::string objectJson(const ObjectSpec& object)
{
    std::string path; // each point after a comma; the first one's is dropped below
    for (const auto& [x, y] : object.trajectory) {
        path += ",{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + "}";
    }
    // With no trajectory points, erase(0, 1) on the empty path removes nothing and the array is
    // []. Face and plate thumbnails are added only when their vector or plate string is non-empty.
    return "{\"ID\":" + std::to_string(object.id) + ",\"ObjectType\":\"" + object.type +
           "\",\"StartTime\":" + std::to_string(object.start) + ",\"EndTime\":" + std::to_string(object.end) +
           ",\"Attributes\":" + object.attributes + ",\"Trajectory\":[" + path.erase(0, 1) +
           "],\"Thumbnail\":[{\"image\":\"aW1hZ2U" + std::to_string(object.id) + "\"" +
           (object.body.empty() ? "" : ",\"feature\":" + jsonArray(object.body)) + "},{\"image\":\"Mg\"}]" +
           (object.face.empty()
                ? ""
                : ",\"FaceThumbnail\":[{\"image\":\"ZmFjZQ\",\"feature\":" + jsonArray(object.face) +
                      ",\"face_detection_info\":{\"filtered\":" + (object.faceFiltered ? "1" : "0") + "}}]") +
           (object.plateCrop.empty()
                ? ""
                : ",\"LicensePlateThumbnail\":[{\"image\":\"cGxhdGU\",\"PlateNumber\":\"" + object.plateCrop +
                      "\",\"feature\":[0.5],\"detection_info\":{\"filtered\":0}}]") +
           "}";
}

std::string answerJson(const std::vector<ObjectSpec>& objects)
{
    std::string text;
    for (const ObjectSpec& object : objects) {
        // An empty list gives {"ObjectMetaInfo":[]}.
        text += (text.empty() ? "" : ",") + objectJson(object);
    }
    return "{\"ObjectMetaInfo\":[" + text + "]}";
}

std::vector<ObjectSpec> numberedObjects(uint64_t firstId, size_t count, bool withVectors)
{
    std::vector<ObjectSpec> objects;
    // Ids run from firstId to firstId + count - 1. For id 3: start 1003, end 1008, Gender 1, and
    // Tag "object 3".
    for (uint64_t id = firstId; id < firstId + count; ++id) {
        auto& o = objects.emplace_back(ObjectSpec{id, "Human", uint32_t(1000 + id), uint32_t(1005 + id)});
        o.attributes =
            R"({"Gender":)" + std::to_string(id % 2) + R"(,"Tag":"object )" + std::to_string(id) + "\"}";
        o.body = withVectors ? randomUnitVector(uint32_t(id)) : std::vector<float>();
        // Face seeds are offset by 100000, so an object's face vector is not its body vector.
        o.face = withVectors && id % 3 == 0 ? randomUnitVector(uint32_t(id + 100000)) : std::vector<float>();
    }
    return objects;
}

QueryOptions at(std::vector<uint32_t> locations, const std::string& primary, uint32_t featureOf)
{
    QueryOptions options;
    options.locations = std::move(locations), options.primary = primary;
    // featureOf 0 leaves the feature unset. Otherwise it is the body vector that numberedObjects
    // gives the object with that id.
    options.feature = featureOf ? jsonArray(randomUnitVector(featureOf)) : std::string();
    return options;
}

TTAMSA_OBJECTMETAINFO_QUERY makeQuery(const QueryOptions& options, std::vector<uint32_t>* locationsOut)
{
    TTAMSA_OBJECTMETAINFO_QUERY query{}; // the reserved fields zero
    (*locationsOut = options.locations).push_back(0);
    // Empty options become null pointers. The others point into options' own strings.
    auto text = [](const std::string& value) { return value.empty() ? nullptr : value.c_str(); };
    query.wSize = sizeof query, query.dwStartTime = options.start, query.dwEndTime = options.end;
    query.pdwLocationIds = options.nullLocations ? nullptr : locationsOut->data();
    query.pszObjectType = text(options.type), query.pszPrimaryAttributes = text(options.primary);
    query.pszOtherAttributes = text(options.other), query.pszTrace = text(options.trace);
    query.dwDuration = options.duration, query.bLoitering = options.loitering;
    query.bDescending = options.descending, query.bDoNotSort = options.doNotSort;
    query.nDirection = options.direction, query.pszPlateNumber = text(options.plate);
    query.pszFeature = text(options.feature), query.pszFaceFeature = text(options.faceFeature);
    return query;
}

void* openStore(const std::string& directory)
{
    // The first two bytes hold the record size little-endian: 704 is 0xC0, 0x02. The rest is zero.
    unsigned char record[704] = {704 & 0xFF, 704 >> 8};
    void* database = nullptr;
    // A handle whose storage path cannot be set is released rather than handed back.
    if (Tamsa_InitDatabase(&database, record, 0) == TAMSA_OK &&
        Tamsa_SetStoragesDBPath(database, directory.c_str()) != TAMSA_OK) {
        Tamsa_ReleaseDatabase(&database);
    }
    return database;
}

std::vector<ResultCopy> searchStore(void* database, const QueryOptions& options, int32_t* status)
{
    std::vector<uint32_t> locations;
    const TTAMSA_OBJECTMETAINFO_QUERY query = makeQuery(options, &locations);
    void* search = nullptr;
    std::vector<ResultCopy> results;
    int32_t code = Tamsa_GetObjectMetaInfoFirst(database, &query, &search);
    if (code == TAMSA_OK) {
        TTAMSA_OBJECTMETAINFO_RESULT r{};
        // The size is set once, and the same record is reused for every Next.
        r.wSize = sizeof r;
        while ((code = Tamsa_GetObjectMetaInfoNext(search, &r)) == TAMSA_OK) {
            // Every field is copied into owned strings and vectors before the next call.
            // dwTrajectoryBytes 32 becomes 4 doubles.
            results.push_back({r.qwObjectId, r.dwLocationNumber, r.dwStartTime, r.dwEndTime, r.pszObjectType,
                               r.pszAttributes, r.pszThumbnails,
                               std::vector<double>(r.pTrajectory, r.pTrajectory + r.dwTrajectoryBytes / 8),
                               r.fScore, r.fFaceScore});
        }
        // Close runs only when First succeeded, since otherwise no search exists.
        Tamsa_GetObjectMetaInfoClose(search);
    }
    // When First fails, code holds First's status, and without a status pointer that fails the
    // test.
    EXPECT_TRUE(status || code == TAMSA_E_NO_MORE_RECORDS) << "the search ended with " << code;
    status ? void(*status = code) : void();
    return results;
}

Ids idsOf(const std::vector<ResultCopy>& results)
{
    Ids ids(results.size());
    std::transform(results.begin(), results.end(), ids.begin(), [](const ResultCopy& r) { return r.id; });
    return ids;
}

void expectNoFileLeftOpen(const std::function<void()>& round)
{
    std::vector<size_t> counts;
    // The count from /proc/self/fd after the first round is the baseline, so descriptors the store
    // keeps from its first open are not counted as a leak.
    for (int i = 0; i < 3; ++i) {
        round();
        counts.push_back(size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {})));
    }
    EXPECT_EQ(counts, std::vector<size_t>(3, counts[0])) << "files left open";
}

void StoreFixture::SetUp()
{
    ASSERT_TRUE(m_dir.isValid());
    m_database = openHandle();
    ASSERT_NE(m_database, nullptr);
}

void StoreFixture::TearDown()
{
    // The store keeps its last directories open between handles (their mappings stay warm), so
    // a leak shows as descriptors that grow with every further handle and search.
    Tamsa_ReleaseDatabase(&m_database);
    // Each round opens a fresh handle and searches location 1 over all times. The temporary
    // StoreHandle releases the handle at the end of the expression.
    expectNoFileLeftOpen([this] { searchStore(StoreHandle(openHandle()).get(), QueryOptions()); });
}

} // namespace storetest
