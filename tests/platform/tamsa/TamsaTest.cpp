// The object-metadata store. Which objects a search returns, and in which order: one table over a few
// hand-made objects, then the scores of feature searches and the result record itself. Ingest,
// durability, and the thread rules: Abort from another thread, handles used at once. Then a storage
// directory that is read-only or full: ingest fails with a status and stores nothing half-way,
// searches keep answering from what is there, and once the directory is writable (or has room) again
// the same handle ingests as before, with nothing acknowledged earlier lost. Each fault lives in a
// forked child, so that its mounts and file-size limit end with it.
#include "Faults.h"
#include "JsonDom.h"
#include "StoreFixture.h"
#include "TamsaCosine.h"
#include "TamsaJson.h"
#include "TamsaQuery.h"
#include "TamsaSeeder.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <sqlite3.h>
#include <sys/mount.h>
#include <thread>

using namespace storetest;
using namespace std::chrono_literals;

namespace {

using TamsaMatchingTest = StoreFixture;
using Q = QueryOptions;

// Qt's reading of a JSON text: an independent reader to compare the store's texts with.
QJsonDocument qtJson(const std::string& text)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(text));
}

std::vector<float> floatsOf(const QJsonValue& array)
{
    std::vector<float> values;
    for (const QJsonValue value : array.toArray()) {
        values.push_back(float(value.toDouble()));
    }
    return values;
}

TEST_F(TamsaMatchingTest, QueriesSelectAndOrderTheRightObjects)
{
    // The walker crosses x = 0.5 from the positive side, entering the zone only between points; the
    // returner stays long and crosses the other way above the zone; the van's plate is known only
    // from its plate crop, and it passes beyond the line's end.
    const std::string adult = R"({"Age":"Adult","Gender":1,"UpperColor":[2,5],"Accessories":[],"Bag":true,)"
                              R"("Hat":null,"Note":"Ärger","Pos":{"a":[1,[2]],"b":"x"},"Zone":"AaZz"})";
    ObjectSpec loiterer{5}; // 11 points over 10 s, points 2..7 inside the zone: a stay of 5 s
    for (int i = 0; i <= 10; ++i) {
        loiterer.trajectory.push_back({i >= 2 && i <= 7 ? 0.55 : 0.7, 0.5});
    }
    ASSERT_EQ(
        put(1, {{1, "Human", 100, 200, adult, {{0.1, 0.5}, {0.3, 0.5}, {0.9, 0.5}}},
                {2, "Human", 5000, 9000, R"({"Gender":0})", {{0.9, 0.7}, {0.2, 0.7}}},
                {3, "Vehicle", 300, 310, R"({"Type":3,"PlateNumber":"ABC-1234"})", {{0.1, 0.1}, {0.4, 0.9}}},
                {4, "Vehicle", 400, 410, "{}", {{0.1, 1.5}, {0.9, 1.5}}, {}, {}, false, "xyz 999"},
                loiterer}),
        5);
    // Object 6 starts with object 1 (the location list's order decides), and has no path, though the
    // object stored before it in the same batch has one.
    ASSERT_EQ(put(3, {{7, "Human", 9500, 9600, "{}", {{0.4, 0.5}, {0.6, 0.5}}}, {6, "Human", 100, 160}}), 2);

    const std::string line = "[[0.5,0],[0.5,1]]";
    const std::string zone = R"([{"x":0.4,"y":0.4},{"x":0.6,"y":0.4},{"x":0.6,"y":0.6},{"x":0.4,"y":0.6}])";
    struct Case
    {
        const char* name;
        std::function<void(Q&)> edit;
        Ids expected; // in this order, unless the query asks for no sorting
        int32_t status = TAMSA_E_NO_MORE_RECORDS;
    };
    // clang-format off
    const Case cases[] = {
        {"all, by start time", [](Q&) {}, {1, 3, 4, 5, 2}},
        {"descending", [](Q& q) { q.descending = true; }, {2, 5, 4, 3, 1}},
        {"unsorted", [](Q& q) { q.doNotSort = q.descending = true; }, {1, 2, 3, 4, 5}},
        {"window from an end", [](Q& q) { q.start = 200, q.end = 300; }, {1, 3}},
        {"window up to a start", [](Q& q) { q.start = 50, q.end = 100; }, {1}},
        {"window inside a stay", [](Q& q) { q.start = 6000, q.end = 6001; }, {2}},
        {"inverted window", [](Q& q) { q.start = 300, q.end = 100; }, {}},
        {"locations merged, repeats once", [](Q& q) { q.locations = {1, 3, 1}; }, {1, 6, 3, 4, 5, 2, 7}},
        {"locations merged, descending", [](Q& q) { q.locations = {1, 3}, q.descending = true; }, {7, 2, 5, 4, 3, 1, 6}},
        {"a path only where one was stored", [&](Q& q) { q.locations = {3}, q.trace = line; }, {7}},
        {"no location list", [](Q& q) { q.nullLocations = true; }, {}},
        {"type", [](Q& q) { q.type = "Vehicle"; }, {3, 4}},
        {"lists share a value", [](Q& q) { q.primary = R"({"UpperColor":[5,7]})"; }, {1}},
        {"scalar in a list", [](Q& q) { q.primary = R"({"UpperColor":2})"; }, {1}},
        {"list holds the scalar", [](Q& q) { q.primary = R"({"Gender":[0,1]})"; }, {1, 2}},
        {"numbers by value", [](Q& q) { q.primary = R"({"Gender":1.0})"; }, {1}},
        {"a text is no number", [](Q& q) { q.primary = R"({"Gender":"1"})"; }, {}},
        {"texts ignore case", [](Q& q) { q.primary = R"({"Age":"aDULT"})"; }, {1}},
        {"missing attribute", [](Q& q) { q.primary = R"({"Hat":1})"; }, {}},
        {"empty list", [](Q& q) { q.primary = R"({"Accessories":[]})"; }, {}},
        {"flags", [](Q& q) { q.primary = R"({"Bag":true})"; }, {1}},
        {"a flag differs", [](Q& q) { q.primary = R"({"Bag":false})"; }, {}},
        {"null", [](Q& q) { q.primary = R"({"Hat":null})"; }, {1}},
        {"other texts fold case too", [](Q& q) { q.primary = R"({"Note":"äRGER"})"; }, {1}},
        {"objects whole", [](Q& q) { q.primary = R"({"Pos":{"b":"X","a":[1,[2]]}})"; }, {1}},
        {"objects differ deep down", [](Q& q) { q.primary = R"({"Pos":{"a":[1,[3]],"b":"x"}})"; }, {}},
        {"objects differ in size", [](Q& q) { q.primary = R"({"Pos":{"a":[1,[2]]}})"; }, {}},
        {"lists differ in size", [](Q& q) { q.primary = R"({"Pos":{"b":"X","a":[1,[2],2]}})"; }, {}},
        {"primary and other", [](Q& q) { q.primary = R"({"Gender":1})", q.other = R"({"UpperColor":[5]})"; }, {1}},
        {"attributes not an object", [](Q& q) { q.primary = "[1]"; }, {}, TAMSA_E_BAD_QUERY},
        {"integers beyond 64 bits", [](Q& q) { q.primary = R"({"Gender":-26549474068325728256})", q.feature = "[1,-26549474068325728256]"; }, {}},
        {"plate contained", [](Q& q) { q.plate = "c-12"; }, {3}},
        {"plate star", [](Q& q) { q.plate = "a*4"; }, {3}},
        {"plate question mark", [](Q& q) { q.plate = "A?C"; }, {3}},
        {"plate from the crop", [](Q& q) { q.plate = "Z 99"; }, {4}},
        {"any plate", [](Q& q) { q.plate = "*"; }, {3, 4}},
        {"any plate, as an attribute", [](Q& q) { q.primary = R"({"PlateNumber":"**"})"; }, {3, 4}},
        {"plates from a list (a ? wants a character)", [](Q& q) { q.primary = R"({"PlateNumber":["Z 999?",5,"bc-1"]})"; }, {3}},
        {"texts ignore case, A to Z", [](Q& q) { q.primary = R"({"Zone":"aAzZ"})"; }, {1}},
        {"a text shorter, longer or other", [](Q& q) { q.primary = R"({"Zone":["aAz","aAzZz","aAzY"]})"; }, {}},
        {"plate and type", [](Q& q) { q.primary = R"({"PlateNumber":"bc-1","Type":3})"; }, {3}},
        {"line either way", [&](Q& q) { q.trace = line; }, {1, 2}},
        {"line positive to negative", [&](Q& q) { q.trace = line, q.direction = 2; }, {1}},
        {"line negative to positive", [&](Q& q) { q.trace = line, q.direction = 1; }, {2}},
        {"line ending on a path", [](Q& q) { q.trace = "[[0.5,0],[0.5,1.5]]"; }, {1, 4, 2}},
        {"line starting on a path", [](Q& q) { q.trace = "[[0.5,1.5],[0.5,0]]"; }, {1, 4, 2}},
        {"line through a path's point", [](Q& q) { q.trace = "[[0.3,0],[0.3,1]]"; }, {1, 3, 2}},
        {"line beside a path's start, crossed beyond its end", [](Q& q) { q.trace = "[[0,0],[0.2,0.4]]"; }, {}},
        {"line beside a path's end, crossed short of its start", [](Q& q) { q.trace = "[[0.2,0.3],[0.6,1]]"; }, {1, 2}},
        {"unknown direction", [&](Q& q) { q.trace = line, q.direction = 5; }, {}, TAMSA_E_BAD_QUERY},
        {"one-point trace", [](Q& q) { q.trace = "[[0.5,0.5]]"; }, {}, TAMSA_E_BAD_QUERY},
        {"endless point", [](Q& q) { q.trace = "[[1e999,0],[0.5,1]]"; }, {}, TAMSA_E_BAD_QUERY},
        {"feature cut short", [](Q& q) { q.feature = "[1,2"; }, {}, TAMSA_E_BAD_QUERY},
        {"a feature beyond the float range", [](Q& q) { q.feature = "[1,-1e39]"; }, {}, TAMSA_E_BAD_QUERY},
        {"a feature element that is no number", [](Q& q) { q.feature = R"([1,"2"])"; }, {}, TAMSA_E_BAD_QUERY},
        {"zone entered", [&](Q& q) { q.trace = zone; }, {1, 5}},
        {"loitering long enough", [&](Q& q) { q.trace = zone, q.loitering = true, q.duration = 5; }, {5}},
        {"loitering too short", [&](Q& q) { q.trace = zone, q.loitering = true, q.duration = 6; }, {}},
        {"loitering in a zone with corners level with it", [](Q& q) { q.trace = R"([{"x":0.55,"y":0.4},{"x":0.65,"y":0.5},{"x":0.55,"y":0.6},{"x":0.45,"y":0.5}])", q.loitering = true, q.duration = 5; }, {5}},
    };
    // clang-format on
    for (const Case& c : cases) {
        Q options;
        c.edit(options);
        int32_t status = 0;
        Ids ids = idsOf(search(options, &status));
        std::sort(ids.begin(), options.doNotSort ? ids.end() : ids.begin());
        EXPECT_EQ(std::pair(status, ids), std::pair(c.status, c.expected)) << c.name;
    }
    // The rules read a path's own points only: those past its end (inside the zone, across the line,
    // later than a stay's end) never count.
    const tamsa::TrajectoryPoint path[] = {{0.1, 0.5}, {0.5, 0.5}, {0.5, 0.5}, {0.5, 0.5}};
    const std::vector<tamsa::TrajectoryPoint> square{{0.4, 0.4}, {0.6, 0.4}, {0.6, 0.6}, {0.4, 0.6}};
    EXPECT_FALSE(tamsa::entersZone(path, 1, square) || tamsa::crossesLine(path, 1, {0.3, 0}, {0.3, 1}, 0) ||
                 tamsa::loitersInZone(path + 1, 2, square, 0, 10, 11));
}

TEST_F(TamsaMatchingTest, FeatureScoresThresholdAndOrderAndTheRecordCarriesEverythingStored)
{
    const auto scored = [](uint64_t id, float score, float faceScore) {
        return QString::asprintf("%llu:%.4f:%.4f ", qulonglong(id), score, faceScore).toStdString();
    };
    const std::vector<float> identity = randomUnitVector(1), faceIdentity = randomUnitVector(2);
    const auto closeBody = noisyCopy(identity, 0.3f, 10), farBody = noisyCopy(identity, 1.0f, 11);
    // The first has a face too; the fourth has a body far from the identity's with the identity's face.
    const std::vector<float> body4 = noisyCopy(identity, 4.0f, 14), face4 = noisyCopy(faceIdentity, 0.2f, 15),
                             face1 = noisyCopy(faceIdentity, 1.0f, 16);
    ASSERT_EQ(put(1, {{1, "Human", 1000, 1010, "{}", {}, closeBody, face1},
                      {2, "Human", 1000, 1010, "{}", {}, farBody},
                      {3, "Human", 1000, 1010, "{}", {}, closeBody},
                      {4, "Human", 1000, 1010, "{}", {}, body4, face4},
                      {5, "Vehicle"}}),
              5);
    // Best first, strangers below the threshold left out, equals (1 and 3) in the order stored; with a
    // face vector the better of the two scores orders, and both are filled.
    const auto hits = [&](const Q& options, std::string out = {}) {
        for (const ResultCopy& r : search(options)) {
            out += scored(r.id, r.score, r.faceScore);
        }
        return out;
    };
    const float close = plainCosine(identity, closeBody), far = plainCosine(identity, farBody);
    Q options = at({1}, "", 1); // the identity's body
    EXPECT_EQ(hits(options), scored(1, close, 0) + scored(3, close, 0) + scored(2, far, 0));
    options.faceFeature = jsonArray(faceIdentity);
    EXPECT_EQ(hits(options), scored(4, plainCosine(identity, body4), plainCosine(faceIdentity, face4)) +
                                 scored(1, close, plainCosine(faceIdentity, face1)) + scored(3, close, 0) +
                                 scored(2, far, 0));

    // The vector kernel in use and the plain loop agree, also on lengths that leave a tail.
    for (size_t n : {kDim, kDim - 5, size_t(3)}) {
        float parts[4] = {};
        tamsa::dotNormScalar()(identity.data(), closeBody.data(), n, &parts[0], &parts[1]);
        tamsa::dotNormBest()(identity.data(), closeBody.data(), n, &parts[2], &parts[3]);
        EXPECT_NEAR(parts[0], parts[2], 1e-5) << tamsa::dotNormBestName() << " n=" << n;
        EXPECT_NEAR(parts[1], parts[3], 1e-4) << tamsa::dotNormBestName() << " n=" << n;
    }
    // Two zero vectors match; one zero vector matches nothing; opposite ones score 0.
    EXPECT_EQ((std::vector<float>{tamsa::cosineFromParts(0, 0, 0), tamsa::cosineFromParts(0, 0, 4),
                                  tamsa::cosineFromParts(0, 4, 0), tamsa::cosineFromParts(-2, 1, 4),
                                  tamsa::cosineFromParts(1, 1, 4)}),
              (std::vector<float>{1, 0, 0, 0, 0.5f}));

    // The result record carries everything stored, at a location of its own.
    ObjectSpec person{~0ull, "Human", 1000, 1010,
                      R"({"Gender":1,"UpperColor":[2,5],"Name":"\ud800\udc00 \u00e9 \"\\\/\n\u001f"})"};
    std::vector<float> half(kDim, 0.0f), e1(kDim, 0.0f); // cosine exactly 0.5 between them
    std::fill_n(half.begin(), 4, 1.0f), e1[0] = 1;
    person.body = half, person.face = randomUnitVector(4), person.faceFiltered = true;
    // Its plate crop has a feature of its own, which is no vector.
    person.trajectory = {{0.25, 0.5}, {0.75, 0.125}}, person.plateCrop = "P 1";
    ASSERT_EQ(put(9, {person}), 1);
    const std::vector<ResultCopy> results = search(at({9}));
    ASSERT_EQ(results.size(), 1u);
    const ResultCopy& r = results[0];
    const QJsonObject body = qtJson(r.thumbnails)["Thumbnail"][0].toObject();
    const QJsonObject face = qtJson(r.thumbnails)["FaceThumbnail"][0].toObject();
    EXPECT_EQ(QString::asprintf("%llu %u %s %u-%u %s %d", qulonglong(r.id), r.location, r.type.c_str(),
                                r.start, r.end, qPrintable(body["image"].toString()),
                                face["face_detection_info"]["filtered"].toInt())
                  .toStdString(),
              "18446744073709551615 9 Human 1000-1010 aW1hZ2U18446744073709551615 1");
    EXPECT_EQ(qtJson(r.attributes), qtJson(person.attributes));
    EXPECT_EQ(std::tuple(r.trajectory, floatsOf(body["feature"]), floatsOf(face["feature"]),
                         qtJson(r.thumbnails)["LicensePlateThumbnail"]),
              std::tuple(std::vector<double>{0.25, 0.5, 0.75, 0.125}, person.body, person.face,
                         qtJson(objectJson(person))["LicensePlateThumbnail"]));
    options = at({9}), options.feature = jsonArray(e1);
    EXPECT_EQ(hits(options), scored(~0ull, 0.5f, 0)) << "a score of exactly the threshold is a hit";
}

// Every float the store writes reads back as the same float, in every decade and form (integers,
// fractions, exponents both ways, subnormals); a non-finite one is written as 0. What the JSON
// writer copies (strings with escapes, numbers of every kind) reads back as the same tree.
TEST(TamsaJsonTest, WrittenNumbersAndTextsReadBackTheSame)
{
    std::vector<float> values{0.f,     -0.f,  1.f,         10.f,   1e8f,    123456789.f,
                              0.5f,    1e-5f, 9.99999e-6f, 2e-45f, 3.4e38f, -1.17549435e-38f,
                              100.25f, 1e9f,  1e10f,       5e-7f};
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        const uint32_t bits = rng() & 0xfffffffeu; // exponent bits all set (not finite) are skipped
        float raw = 0;
        std::memcpy(&raw, &bits, sizeof raw);
        values.push_back(std::isfinite(raw) ? raw : std::ldexp(float(rng() % 1000), int(rng() % 60) - 30));
    }
    // simdjson reads strictly ("1." or "01" are refused), as a peer's reader may.
    std::string array;
    tamsa::appendFloatArray(&array, values.data(), values.size());
    simdjson::dom::parser parser;
    simdjson::dom::array read;
    ASSERT_FALSE(parser.parse(array).get(read)) << array.substr(0, 200);
    ASSERT_EQ(read.size(), values.size());
    size_t i = 0;
    for (simdjson::dom::element element : read) {
        const float value = values[i++];
        char text[32] = {};
        ASSERT_TRUE(tamsa::formatFloat(value, text) <= 24 && std::strtof(text, nullptr) == value &&
                    float(double(element)) == value)
            << value << " as " << text;
    }
    const float special[3] = {NAN, INFINITY, -INFINITY};
    array.clear(), tamsa::appendFloatArray(&array, special, 3);
    EXPECT_EQ(array, "[0,0,0]");
    const std::string tree =
        R"({"s":"\ud800\udc00 \u00e9 \"\\\/\n\u001f\u007f\t","n":[-0,1e300,-5e-324,)"
        R"(18446744073709551615,-9223372036854775808,true,false,null,{},[]],"":{"a":1.5}})";
    simdjson::dom::element root;
    ASSERT_FALSE(JsonDom::parse(parser, tree, &root));
    std::string copy;
    tamsa::appendJson(&copy, root);
    EXPECT_TRUE(!qtJson(tree).isNull() && qtJson(copy) == qtJson(tree)) << copy;
}

using TamsaLifecycleTest = StoreFixture;

// The seeder's answers as a camera's: every object is the one its index says (type, start, identity
// within noise: about 0.87 to its body and face vectors), in time order within the location's span,
// six people in ten with a face, plates of three letters and four digits, real PNG thumbnails, paths
// of 4 to 12 points.
TEST(TamsaSeederTest, AnswersShowTheObjectsTheirIndexesName)
{
    const tamsa::TamsaSeeder seeder({500, 2, 9, 1000, 600, 100});
    const auto near = [](const QJsonValue& feature, const std::vector<float>& identity) {
        const float cosine = plainCosine(identity, floatsOf(feature)); // 0 for one missing or of another size
        return identity.size() == kDim && cosine > 0.8f && cosine < 0.95f;
    };
    const QRegularExpression plate("^([A-Z]{3}-\\d{4})\\1$"); // the record's and the plate picture's
    const auto png = [](const QJsonValue& image) {            // a picture of 8 by 8 pixels
        return QImage::fromData(QByteArray::fromBase64(image.toString().toLatin1())).size() == QSize(8, 8);
    };
    std::string wrong;
    int people = 0, faces = 0;
    for (uint32_t location = 1; location <= 2; ++location) {
        const QJsonArray list = qtJson(seeder.answer(location, 0, 1000))["ObjectMetaInfo"].toArray();
        EXPECT_TRUE(list.size() == qsizetype(seeder.objectsAt(location)) && list.size() >= 200);
        for (qsizetype i = 0; i < list.size(); ++i) {
            const QJsonObject object = list[i].toObject();
            const bool person = seeder.isPerson(location, uint64_t(i));
            const uint32_t identity = seeder.identityOf(location, uint64_t(i));
            people += person, faces += person && object.contains("FaceThumbnail");
            const qint64 start = object["StartTime"].toInteger();
            const bool ok =
                object["ID"].toInteger() == i + 1 && start == seeder.startTimeOf(location, uint64_t(i)) &&
                start >= 1000 && start < 1600 && object["EndTime"].toInteger() > start &&
                (i == 0 || start >= list[i - 1]["StartTime"].toInteger()) &&
                object["ObjectType"] == QString(person ? "Human" : "Vehicle") &&
                png(object["Thumbnail"][0]["image"]) && object["Trajectory"].toArray().size() >= 4 &&
                object["Trajectory"].toArray().size() <= 12 &&
                object["Attributes"]["Age"].toString().isEmpty() != person && // people have an age
                (person ? near(object["Thumbnail"][0]["feature"], seeder.identityBody(identity)) &&
                              (!object.contains("FaceThumbnail") ||
                               near(object["FaceThumbnail"][0]["feature"], seeder.identityFace(identity)))
                        : png(object["LicensePlateThumbnail"][0]["image"]) &&
                              (object["Attributes"]["PlateNumber"].toString() +
                               object["LicensePlateThumbnail"][0]["PlateNumber"].toString())
                                  .contains(plate));
            wrong += ok ? "" : std::to_string(location) + ":" + std::to_string(i) + " ";
        }
    }
    EXPECT_EQ(wrong, "");
    EXPECT_NEAR(double(faces) / people, 0.6, 0.05) << faces << " of " << people;
}

TEST_F(TamsaLifecycleTest, BadIngestInputIsRefusedOrSkippedAndReingestReplacesWithoutDuplicates)
{
    const std::string deep = std::string(100, '[') + std::string(100, ']'); // beyond the store's 64
    for (const std::string text : {"not json", "[]", R"({"ObjectMetaInfo":{}})", deep.c_str()}) {
        EXPECT_EQ(putText(1, text), TAMSA_E_BAD_JSON) << text.substr(0, 20);
    }
    EXPECT_EQ(putText(0, R"({"ObjectMetaInfo":[]})"), TAMSA_E_INVALID_ARGUMENT);

    // No type, no ID, ID as text, a negative ID, times out of range or as text, an end before the start,
    // attributes that are no object, a path that is no list or has a point without y, a short feature: only
    // the good element is stored.
    std::string answer = R"({"ObjectMetaInfo":[)" + objectJson({5}) +
                         R"(,null,{"ObjectType":"","ID":9,"StartTime":1,"EndTime":2},)" +
                         objectJson({50, "Human", 1000, 1010, "{}", {}, {1, 2, 3}});
    for (const char* fields :
         {R"("StartTime":1,"EndTime":2)", R"("ID":"9","StartTime":1,"EndTime":2)",
          R"("ID":-9,"StartTime":1,"EndTime":2)", R"("ID":9,"StartTime":1e300,"EndTime":1e301)",
          R"("ID":9,"StartTime":5,"EndTime":2)", R"("ID":9,"StartTime":1,"EndTime":2,"Attributes":[1])",
          R"("ID":9,"StartTime":1,"EndTime":2,"Trajectory":{})", R"("ID":9,"StartTime":"1","EndTime":2)",
          R"("ID":9,"StartTime":1,"EndTime":2,"Trajectory":[{"x":0.5}])",
          // An integer beyond 64 bits is a number (the nearest double), and the times span their whole
          // range: that element is stored too.
          R"("ID":6,"StartTime":0,"EndTime":4294967295,"Attributes":{"S":96549474068325728256})"}) {
        answer += std::string(R"(,{"ObjectType":"Human",)") + fields + "}";
    }
    EXPECT_EQ(putText(4, answer + "]}"), 2);
    // Nesting beyond what any camera sends makes the whole text unreadable: nothing is stored.
    EXPECT_EQ(put(4, {{8}, {9, "Human", 1, 2, "{\"a\":" + deep + "}"}}), TAMSA_E_BAD_JSON);
    EXPECT_EQ(searchIds(at({4})), (Ids{6, 5}));
    // A batch the database refuses halfway (a trigger stands in for a disk that fills) leaves nothing
    // of itself, and the next batch goes in.
    sqlite3* raw = nullptr;
    const auto exec = [&](const char* sql) { return sqlite3_exec(raw, sql, nullptr, nullptr, nullptr); };
    ASSERT_EQ(sqlite3_open((storagePath() + "/tamsa.db").c_str(), &raw), SQLITE_OK);
    EXPECT_EQ((std::tuple{exec("CREATE TRIGGER refuse BEFORE INSERT ON objects WHEN NEW.object_id = 11 "
                               "BEGIN SELECT RAISE(ABORT, 'full'); END"),
                          put(4, {{10}, {11}}), exec("DROP TRIGGER refuse")}),
              std::tuple(SQLITE_OK, TAMSA_E_IO, SQLITE_OK));
    sqlite3_close(raw);
    EXPECT_EQ((std::tuple{put(4, {{12}}), searchIds(at({4}))}), std::tuple(1, Ids{6, 5, 12}));

    // A second ingest of a key replaces what was stored.
    ASSERT_EQ(put(1, {{42, "Human", 1000, 1010, R"({"Gender":0})", {}, randomUnitVector(1)}}), 1);
    const ObjectSpec object{42, "Human", 1000, 1010, R"({"Gender":1})", {}, randomUnitVector(2)};
    ASSERT_EQ(put(1, {object}), 1);
    ASSERT_EQ(put(2, {object}), 1) << "the key is (location, ID)";
    // The replaced attributes and vector are no longer searched; the same ID twice in one answer: the
    // later one wins.
    ASSERT_EQ(put(3, {{7, "Human", 1, 2, R"({"Age":"Young"})"}, {7, "Human", 1, 2, R"({"Age":"Old"})"}}), 1);
    EXPECT_EQ((std::vector<Ids>{searchIds(at({1}, R"({"Gender":1})")), searchIds(at({1}, R"({"Gender":0})")),
                                searchIds(at({1}, "", 1)), searchIds(at({1, 2}, "", 2)),
                                searchIds(at({3}, R"({"Age":"Old"})"))}),
              (std::vector<Ids>{{42}, {}, {}, {42, 42}, {7}}));
    // The last handle to go empties the log: otherwise every later handle's close copied the same
    // frames into the database again.
    Tamsa_ReleaseDatabase(&m_database);
    EXPECT_EQ(std::filesystem::file_size(storagePath() + "/tamsa.db-wal"), 0u);
}

// Calls without what they need are refused with their reason and hand out nothing: no handle, no
// storage path (none set yet, or an empty one), no text, no query, an init record of another size.
TEST(TamsaApiTest, CallsWithoutWhatTheyNeedAreRefused)
{
    const unsigned char record[704] = {0xC0, 0x02}, shortRecord[2] = {0x01, 0x00};
    void *pathless = nullptr, *other = &pathless, *search = &pathless;
    ASSERT_EQ(Tamsa_InitDatabase(&pathless, record, 0), TAMSA_OK);
    TTAMSA_OBJECTMETAINFO_QUERY query{};
    query.wSize = sizeof query;
    const int32_t none = TAMSA_E_INVALID_ARGUMENT, noPath = TAMSA_E_NO_STORAGE_PATH;
    EXPECT_EQ((std::vector<int32_t>{
                  Tamsa_InitDatabase(nullptr, record, 0), Tamsa_InitDatabase(&other, shortRecord, 0),
                  Tamsa_SetStoragesDBPath(nullptr, "/tmp"), Tamsa_SetStoragesDBPath(pathless, ""),
                  Tamsa_SetStoragesDBPath(pathless, nullptr), Tamsa_ReleaseDatabase(nullptr),
                  Tamsa_GetObjectMetaInfoFirst(pathless, &query, nullptr),
                  Tamsa_GetObjectMetaInfoFirst(nullptr, &query, &search),
                  Tamsa_GetObjectMetaInfoFirst(pathless, nullptr, &search),
                  Tamsa_GetObjectMetaInfoFirst(pathless, &query, &search),
                  Tamsa_GetObjectMetaInfoNext(nullptr, nullptr), Tamsa_PutObjectMetaInfo(nullptr, 1, 1, "{}"),
                  Tamsa_PutObjectMetaInfo(pathless, 1, 1, nullptr),
                  Tamsa_PutObjectMetaInfo(pathless, 1, 1, R"({"ObjectMetaInfo":[]})")}),
              (std::vector<int32_t>{none, none, none, noPath, noPath, none, none, none, none, noPath, none,
                                    none, none, noPath}));
    EXPECT_TRUE(other == nullptr && search == nullptr);
    Tamsa_GetObjectMetaInfoAbort(nullptr), Tamsa_GetObjectMetaInfoClose(nullptr),
        Tamsa_ReleaseDatabase(&pathless);
}

// Abort from another thread: a Next that starts after Abort returned never delivers a record, the
// search ends with the abort code, and every later Next says so too; during a feature scan Abort
// lands at some point of it (or just before it).
TEST_F(TamsaLifecycleTest, AbortFromAnotherThreadEndsTheSearchAndHandlesWorkOnSeveralThreadsAtOnce)
{
    ASSERT_EQ(put(1, numberedObjects(1, 3000, false)), 3000);
    for (uint32_t location = 2; location <= 4; ++location) {
        ASSERT_EQ(put(location, numberedObjects(location * 10000, 2000)), 2000);
    }
    std::vector<uint32_t> locations;
    const TTAMSA_OBJECTMETAINFO_QUERY plain = makeQuery(QueryOptions(), &locations);
    void* search = nullptr;
    ASSERT_EQ(Tamsa_GetObjectMetaInfoFirst(m_database, &plain, &search), TAMSA_OK);
    TTAMSA_OBJECTMETAINFO_RESULT record{};
    record.wSize = sizeof record;
    std::atomic<bool> called{false}, returned{false}; // Abort has been called, has returned
    std::thread aborts([&] { called = true, Tamsa_GetObjectMetaInfoAbort(search), returned = true; });
    int32_t status = TAMSA_OK, lateRecords = 0;
    for (bool afterAbort = false; (status = Tamsa_GetObjectMetaInfoNext(search, &record)) == TAMSA_OK;
         afterAbort = returned) {
        lateRecords += afterAbort;
        while (!called) { // the search must not run out before Abort is called
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(500us); // a slow consumer
    }
    aborts.join();
    EXPECT_EQ(std::pair(status, lateRecords), std::pair(TAMSA_E_ABORTED, 0)) << "records after Abort";
    EXPECT_EQ(Tamsa_GetObjectMetaInfoNext(search, &record), TAMSA_E_ABORTED) << "and stays ended";
    // A record or a query of another size is refused before anything else; no search is handed out.
    TTAMSA_OBJECTMETAINFO_QUERY bad = plain;
    record.wSize = bad.wSize = 1;
    void* none = &bad;
    EXPECT_EQ((std::vector<int32_t>{Tamsa_GetObjectMetaInfoNext(search, &record),
                                    Tamsa_GetObjectMetaInfoNext(search, nullptr),
                                    Tamsa_GetObjectMetaInfoFirst(m_database, &bad, &none)}),
              std::vector<int32_t>(3, TAMSA_E_INVALID_ARGUMENT));
    EXPECT_EQ(none, nullptr);
    record.wSize = sizeof record;
    Tamsa_GetObjectMetaInfoClose(search);

    const QueryOptions options = at({2, 3, 4}, "", 20005);
    const TTAMSA_OBJECTMETAINFO_QUERY scan = makeQuery(options, &locations); // points into options
    for (const auto delay : {0us, 100us, 300us, 1000us}) {
        ASSERT_EQ(Tamsa_GetObjectMetaInfoFirst(m_database, &scan, &search), TAMSA_OK);
        std::thread aborts([&] { std::this_thread::sleep_for(delay), Tamsa_GetObjectMetaInfoAbort(search); });
        for (int left = 10; left-- && (status = Tamsa_GetObjectMetaInfoNext(search, &record)) == TAMSA_OK;) {
        }
        aborts.join();
        EXPECT_TRUE(status == TAMSA_E_ABORTED || status == TAMSA_E_NO_MORE_RECORDS) << status;
        EXPECT_EQ(Tamsa_GetObjectMetaInfoNext(search, &record), TAMSA_E_ABORTED);
        Tamsa_GetObjectMetaInfoClose(search);
    }

    // Handles used on several threads at once, searching and ingesting at locations of their own.
    ASSERT_EQ(put(5, numberedObjects(1, 400)) + put(6, numberedObjects(1001, 400)), 800); // 400 at most each
    const QueryOptions byGender = at({5, 6}, R"({"Gender":1})"), byVector = at({5, 6}, "", 1100);
    const Ids plainIds = searchIds(byGender);
    ASSERT_EQ(plainIds.size(), 400u);
    std::atomic<int> mismatches{0};
    // Standard threads, which the thread sanitizer watches (stacks through QtCore are suppressed).
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) { // three search, one keeps ingesting elsewhere
        threads.emplace_back([&, t]() {
            const StoreHandle handle(openHandle());
            for (int round = 0; round < 15; ++round) {
                if (t == 3 && round < 10) {
                    const std::string answer = answerJson(numberedObjects(5000 + round * 10, 10));
                    mismatches += Tamsa_PutObjectMetaInfo(handle.get(), 1, 7, answer.c_str()) != 10;
                } else if (int32_t status = 0; t < 3) {
                    const Ids ids = idsOf(searchStore(handle.get(), t % 2 ? byVector : byGender, &status));
                    mismatches += status != TAMSA_E_NO_MORE_RECORDS || ids != (t % 2 ? Ids{1100} : plainIds);
                }
            }
        });
    }
    std::for_each(threads.begin(), threads.end(), std::mem_fn(&std::thread::join));
    // No mismatch, the ingesting handle's objects all stored, and vectors ingested after a search
    // mapped the files found by the next search.
    EXPECT_EQ((std::tuple{mismatches.load(), searchIds(at({7})).size(), searchIds(at({7}, "", 5099))}),
              std::tuple(0, 100u, Ids{5099}));
}

using TamsaStorageFaultTest = StoreFixture;

// Stores objects firstId.. (count of them) at `location` and, when it worked, adds them to *acknowledged.
int32_t putOn(void* database, uint64_t firstId, size_t count, Ids* acknowledged = nullptr, int location = 1)
{
    const int32_t result =
        Tamsa_PutObjectMetaInfo(database, 7, location, answerJson(numberedObjects(firstId, count)).c_str());
    for (uint64_t id = firstId; acknowledged && result > 0 && id < firstId + count; ++id) {
        acknowledged->push_back(id);
    }
    return result;
}

// Every stored object comes back whole: the plain search returns exactly `expected` (in id order,
// as their start times go) with their own attributes and thumbnails, and a sample of them is found
// first by its own body vector. A null `database` opens `directory` afresh for the check.
void expectStored(void* database, const Ids& expected, const std::string& directory = "")
{
    void *fresh = database ? nullptr : openStore(directory), *handle = database ? database : fresh;
    ASSERT_NE(handle, nullptr);
    std::string got, want;
    for (const ResultCopy& r : searchStore(handle, QueryOptions())) {
        got += std::to_string(r.id) + r.attributes +
               (r.thumbnails.find("null") == std::string::npos ? "" : "null");
    }
    for (uint64_t id : expected) {
        want += std::to_string(id) + numberedObjects(id, 1)[0].attributes;
        if (id % 7 == 0 || id == expected.back()) { // a sample keeps the scans few
            const std::vector<ResultCopy> hits = searchStore(handle, at({1}, "", uint32_t(id)));
            EXPECT_TRUE(!hits.empty() && hits[0].id == id && hits[0].score > 0.999f) << "object " << id;
        }
    }
    EXPECT_EQ(got, want);
    Tamsa_ReleaseDatabase(&fresh);
}

TEST_F(TamsaStorageFaultTest, ReadOnlyDirectoryServesSearchesAndIngestResumesWhenWritable)
{
    const std::string mountPoint = (m_dir.path() + QStringLiteral("/readonly")).toStdString();
    const std::string stores[] = {mountPoint + "/Server", mountPoint + "/Bare %41?#"};
    // Filled by a process of its own, so that the one below meets the stores first while they are
    // read-only (this process's stores stay warm for a while after their handles go).
    runInChild([&]() {
        for (const std::string& directory : stores) {
            EXPECT_EQ(putOn(StoreHandle(openStore(directory)).get(), 1, 30), 30);
        }
        return std::string();
    });
    // The second store's writers left no log files behind (all is in the database file then).
    std::filesystem::remove(stores[1] + "/tamsa.db-wal");
    std::filesystem::remove(stores[1] + "/tamsa.db-shm");
    runInChild([&]() {
        if (std::string why = enterPrivateMountNamespace();
            !why.empty() || !(why = bindReadOnly(mountPoint)).empty()) {
            return why;
        }
        Ids stored(30);
        std::iota(stored.begin(), stored.end(), 1);
        void* handles[2] = {openStore(stores[0]), openStore(stores[1])};
        for (void* database : handles) {
            expectStored(database, stored); // a read-only store still opens for searching
            EXPECT_TRUE(putOn(database, 100, 5) < 0 && putOn(database, 110, 5) < 0)
                << "ingest must fail, not count";
            expectStored(database, stored);
        }
        const auto files = std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
        expectStored(nullptr, stored, stores[1]); // a handle of its own leaves no file open behind
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}), files);
        EXPECT_EQ(::mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr), 0);
        EXPECT_EQ(putOn(handles[0], 200, 12), 12) << "ingest resumes on the same handle";
        EXPECT_EQ(putOn(handles[1], 200, 12, &stored), 12);
        for (int i = 0; i < 2; ++i) {
            expectStored(handles[i], stored);
            Tamsa_ReleaseDatabase(&handles[i]);
            expectStored(nullptr, stored, stores[i]);
        }
        return std::string();
    });
}

// A full directory, and an I/O error at any write or sync of an ingest (in the store's files or
// SQLite's), fail that ingest and leave only what was acknowledged: searches answer meanwhile, the
// next ingest succeeds, and new handles (also in a process that never saw a fault) read the same.
// Each error is met after an ingest that went well, so that every call of one is tried.
TEST_F(TamsaStorageFaultTest, AFullDirectoryOrAnIoErrorAnywhereFailsTheIngestAndLosesNothingAcknowledged)
{
    const std::string store = (m_dir.path() + QStringLiteral("/io")).toStdString();
    runInChild([&]() {
        ::setenv("TAMSA_SYNC", "full", 1); // every ingest syncs, so its syncs can fail too
        void* database = openStore(store);
        Ids acknowledged;
        EXPECT_EQ(putOn(database, 1, 20, &acknowledged), 20);
        std::optional<FileSizeLimit> full(std::in_place, 0); // nothing may be written
        EXPECT_EQ(putOn(database, 50, 5, &acknowledged), TAMSA_E_IO);
        expectStored(nullptr, acknowledged, store);
        full.reset();
        EXPECT_EQ(putOn(database, 60, 5, &acknowledged), 5);
        const std::string compact = store + "/features/L1.body.q8";
        for (int nth = 1, failed = 1; failed; ++nth) { // until an ingest meets no error
            // Each ingest first writes again the compact row that a crash tore.
            std::filesystem::resize_file(compact, std::filesystem::file_size(compact) - 1);
            failIoCall(nth);
            const int32_t result = putOn(database, 100 * nth, 5, &acknowledged);
            failed = failIoCall(0);
            EXPECT_EQ(result, failed ? TAMSA_E_IO : 5) << "call " << nth;
            expectStored(database, acknowledged);
            EXPECT_EQ(putOn(database, 100 * nth + 50, 5, &acknowledged), 5) << "after call " << nth;
        }
        Tamsa_ReleaseDatabase(&database);
        expectStored(nullptr, acknowledged, store);
        return std::string();
    });
    // The first 20, then at least 3 times 5.
    EXPECT_GE(searchStore(StoreHandle(openStore(store)).get(), QueryOptions()).size(), 35u);
}

using TamsaCompactScanTest = StoreFixture;

// A search's hits with their exact score bits, in order; compact copy in use or not.
std::string exactHits(void* database, const QueryOptions& options, bool compact)
{
    ::setenv("TAMSA_SCAN", compact ? "compact" : "float32", 1);
    std::string out;
    for (const ResultCopy& r : searchStore(database, options)) {
        out += QString::asprintf("%llu:%a:%a ", qulonglong(r.id), r.score, r.faceScore).toStdString();
    }
    return out;
}

// The hits of `options` by the compact route, which must be the float32 route's; *ruled gets the
// rows the compact route ruled on, *scanned those it left to float32.
std::string bothRoutes(void* database, const Q& options, uint64_t* ruled, uint64_t* scanned = nullptr)
{
    std::array<uint64_t, 3> before{}, after{}, plain{};
    Tamsa_GetScanStatistics(before.data());
    const std::string compact = exactHits(database, options, true);
    Tamsa_GetScanStatistics(after.data());
    EXPECT_EQ(exactHits(database, options, false), compact);
    Tamsa_GetScanStatistics(plain.data());
    EXPECT_EQ(plain, after); // the float32 route counts no row: it never looks at a compact copy
    *ruled += after[0] - before[0];
    *(scanned ? scanned : ruled) += scanned ? after[2] - before[2] : 0;
    return compact;
}

// Rows whose float32 score lies within 1e-6 of the threshold on both sides, some with one element
// far above the rest (coarse codes), and rows near it whose every rounding error leans away from
// the query (the estimate falls short by almost the whole bound): the compact test never rules
// out a row that reaches 0.5, and search results stay bit for bit those of the float32 scan, on
// the seeded store too, where the compact route ruled on every row.
TEST_F(TamsaCompactScanTest, CompactCopyNeverChangesFeatureResults)
{
    const std::vector<float> q = randomUnitVector(1);
    std::vector<ObjectSpec> rows;
    int near = 0, leaning = 0;
    tamsa::CompactQuery query;
    tamsa::encodeCompactQuery(q, 0.5f, &query);
    for (uint32_t i = 0; i < 400; ++i) {
        std::vector<float> y = randomUnitVector(100 + i), x(kDim);
        y[i % kDim] += i % 6 == 0 ? 0.9f : 0.0f;
        const double along = std::inner_product(y.begin(), y.end(), q.begin(), 0.0);
        const double c = i % 2 ? 0.48 + 0.04 * i / 400 : 0.5 + (i % 4 ? 1e-6 : -1e-6) * (i % 50) / 50;
        const double yNorm =
            std::sqrt(std::inner_product(y.begin(), y.end(), y.begin(), 0.0) - along * along);
        double largest = 0;
        for (size_t k = 0; k < kDim; ++k) {
            x[k] = float((c * q[k] + std::sqrt(1 - c * c) * (y[k] - along * q[k]) / yNorm) *
                         (i % 8 < 2 ? 1e-3 : 7));
            largest = std::max(largest, std::fabs(double(x[k])));
        }
        const float step = float(largest / 127.0);
        for (size_t k = 0; k < kDim && i % 2; ++k) { // codes round towards a smaller dot product
            x[k] = std::fabs(x[k]) < largest
                       ? step * float(std::floor(x[k] / step) + (q[k] > 0 ? 0.49 : 0.51))
                       : x[k];
        }
        float dot = 0, norm2 = 0, qn2 = 0, ignored = 0;
        tamsa::dotNormBest()(q.data(), x.data(), kDim, &dot, &norm2);
        tamsa::dotNormScalar()(q.data(), q.data(), kDim, &ignored, &qn2);
        const float score = tamsa::cosineFromParts(dot, qn2, norm2);
        tamsa::CompactRow row;
        tamsa::encodeCompactRow(x.data(), &row);
        const int32_t exact = tamsa::compactDotScalar()(query, row);
        EXPECT_EQ(tamsa::compactDotBest()(query, row), exact) << tamsa::compactDotBestName();
        EXPECT_TRUE(score < 0.5f || tamsa::compactMayReach(query, row, exact)) << "row " << i;
        near += std::fabs(score - 0.5f) < 1e-5f;
        leaning += score >= 0.5f && float(exact) * row.scaleOverNorm * query.scaleOverNorm < query.limit;
        rows.push_back({1 + i, "Human", 1000, 1010, "{}", {}, x});
    }
    // The threshold is really tried from both sides, and some rows are kept by their own bound alone.
    EXPECT_TRUE(near > 150 && leaning > 10) << near << " near 0.5, " << leaning << " kept by the bound";
    ASSERT_EQ(put(4, rows), 400);
    const tamsa::TamsaSeeder seeder({3000, 3});
    uint64_t last = 0; // progress rises to the whole count
    const auto rising = [&](uint64_t stored) { last = stored > last ? stored : ~0ull; };
    ASSERT_TRUE(seeder.seed(m_database, rising).status == 0 && last == 3000u) << last;

    std::vector<QueryOptions> queries(4, at({1, 2, 3, 4}));
    std::vector<std::string> expected; // each query's hits by the float32 scan
    for (uint32_t i = 0; i < 4; ++i) { // the rows above, then seeded people by body and face
        queries[i].feature = jsonArray(i ? seeder.identityBody(i) : q);
        queries[i].faceFeature = i ? jsonArray(seeder.identityFace(i * 5)) : "";
        expected.push_back(exactHits(m_database, queries[i], false));
        EXPECT_GT(expected.back().size(), 100u);
    }
    // The compact rows the queries' scans ruled on and the rows they scanned in float32 instead.
    const auto routes = [&](void* database) { // the compact rows ruled on, the rows left to float32
        uint64_t ruled = 0, scanned = 0;
        for (size_t i = 0; i < queries.size(); ++i) {
            EXPECT_EQ(bothRoutes(database, queries[i], &ruled, &scanned), expected[i]) << "query " << i;
        }
        return std::pair(ruled, scanned);
    };
    const auto [ruled, scanned] = routes(m_database);
    EXPECT_TRUE(ruled > 3000 && scanned == 0) << ruled << " " << scanned;

    // Each row damages the compact files of a copy of the store (those of 400 rows or more), as a
    // crash, a power loss, a stray copy or an older program may leave them: the hits stay the
    // float32 scan's, rejected rows are scanned in float32, and the next ingest rebuilds the copy
    // (compact again, byte for byte).
    using Bytes = std::string;
    constexpr size_t row = sizeof(tamsa::CompactRow), head = row; // the header is one row long
    const auto zero = [](Bytes& b, size_t at, size_t count) { b.replace(at, count, count, 0); };
    const std::pair<const char*, std::function<void(Bytes&, const Bytes& other)>> damages[] = {
        {"last 300 rows zeroed", [&](Bytes& b, auto&) { zero(b, b.size() - 300 * row, 300 * row); }},
        {"rows in the middle zeroed", [&](Bytes& b, auto&) { zero(b, head + 100 * row, 50 * row); }},
        {"torn mid-row", [](Bytes& b, auto&) { b.resize(head + 50 * row + 100); }},
        {"emptied", [](Bytes& b, auto&) { b.clear(); }},
        {"longer than the float32 rows", [](Bytes& b, auto&) { b += b.substr(head); }},
        {"another store's", [](Bytes& b, const Bytes& other) { b = other; }},
        {"older layout", [](Bytes& b, auto&) { b.erase(0, head); }},
        {"other version", [](Bytes& b, auto&) { b[8] += 1; }},
        {"a scale of 0", [&](Bytes& b, auto&) { zero(b, head + 3 * row + tamsa::kCompactDim, 4); }},
        {"a residual not a number", [](Bytes& b, auto&) { b.replace(head + 44 * row + 516, 4, 4, '\xff'); }},
        {"codes scribbled", [](Bytes& b, auto&) { b[head + 77 * row + 5] ^= 0x55; }},
    };
    const auto read = [](const std::string& file) {
        return Bytes(std::istreambuf_iterator<char>(std::ifstream(file, std::ios::binary).rdbuf()), {});
    };
    const std::string features = storagePath() + "/features/L";
    int copy = 0;
    for (const auto& [name, damage] : damages) {
        const std::string directory = storagePath() + "Copy" + std::to_string(++copy);
        std::filesystem::copy(storagePath(), directory, std::filesystem::copy_options::recursive);
        for (int n = 0; n < 8; ++n) { // L1..L4, body and face; "another store's" takes the next's
            const std::string file = std::to_string(1 + n / 2) + (n % 2 ? ".face.q8" : ".body.q8");
            Bytes bytes = read(features + file);
            if (bytes.size() >= head + 400 * row) {
                damage(bytes, read(features + std::to_string(1 + (n / 2 + 1) % 4) + file.substr(1)));
                std::ofstream(directory + "/features/L" + file, std::ios::binary | std::ios::trunc) << bytes;
            }
        }
        void* database = openStore(directory);
        EXPECT_EQ(routes(database).second > 0, std::strncmp(name, "longer", 6) != 0) << name;
        for (int location = 1; location <= 4; ++location) {
            EXPECT_EQ(putOn(database, 90000 + location, 1, nullptr, location), 1);
        }
        const auto [compact, fallback] = routes(database);
        EXPECT_TRUE(compact > 3000 && fallback == 0) << name << ": " << compact << " " << fallback;
        Tamsa_ReleaseDatabase(&database);
        const Bytes original = read(features + "1.body.q8");
        EXPECT_EQ(read(directory + "/features/L1.body.q8").substr(0, original.size()), original) << name;
    }
}

// Thirty days of objects, some arriving hours late or staying for weeks: a search over one hour
// finds exactly the objects that overlap it, as a scan of every row would. 1,536 rows, so that the
// row records end on a page boundary, where a read past the last one faults.
TEST_F(TamsaCompactScanTest, TimeWindowScanFindsLateAndLongObjects)
{
    const std::vector<float> q = randomUnitVector(1);
    const uint32_t day = 86400, from = 1000 + 15 * day, to = from + 3600;
    std::vector<ObjectSpec> objects;
    for (uint32_t i = 0; i < 1533; ++i) {
        const uint32_t start = 1000 + i * (30 * day / 1533);
        objects.push_back({i + 1, "Human", start, start + 60, "{}", {}, i % 2 ? q : randomUnitVector(i)});
    }
    objects.push_back({5000, "Human", 1000, 1000 + 30 * day, "{}", {}, q}); // weeks long
    objects.push_back({5001, "Human", to, to + 200, "{}", {}, q});          // late, starts as the hour ends
    objects.push_back({5002, "Human", from - 500, from, "{}", {}, q});      // late, ends as it starts
    ASSERT_EQ(put(1, objects), int32_t(objects.size()));
    // The middle hour; and ten seconds from where the longest stay ends, the end of its time block.
    for (const auto& [first, last] : {std::pair(from, to), std::pair(1000 + 30 * day, 1010 + 30 * day)}) {
        Q options = at({1}, "", 1); // q's seed
        options.start = first, options.end = last;
        Ids expected, got = searchIds(options);
        for (const ObjectSpec& o : objects) {
            expected.insert(expected.end(), o.body == q && o.start <= last && o.end >= first, o.id);
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected) << first;
    }
}

// Writers killed at random writes of their ingests, each time in another phase: the log's records,
// float32 rows, row records or compact rows (entering or leaving the write). After each kill every
// acknowledged object is found by attribute search and a sample by feature search, where both
// scan routes give the same hits, and the next ingest works and is found by compact rows. Then a
// copy loses what was written since the last kill, cut or zeroed as by a power loss: it opens,
// answers, agrees with itself and ingests. DELVIX_STORE_KILLS sets the kills (4; the full run 20).
TEST_F(TamsaStorageFaultTest, KilledIngestLosesNothingAcknowledged)
{
    const std::string phases[] = {"-wal", ".f32", ".rows", ".q8"}; // records, float32, row records, compact
    const int kills = std::max(4, qEnvironmentVariableIntValue("DELVIX_STORE_KILLS"));
    const unsigned seed = std::random_device()();
    std::mt19937 random(seed);
    Tamsa_ReleaseDatabase(&m_database);
    // Hits of an object's own vector, the same both ways; true when it came first by compact rows.
    const auto agrees = [](void* database, uint64_t id) {
        uint64_t ruled = 0;
        const std::string hits = bothRoutes(database, at({1}, "", uint32_t(id)), &ruled);
        return hits.rfind(std::to_string(id) + ":", 0) == 0 && ruled > 0;
    };
    Ids acknowledged;
    std::map<std::string, uintmax_t> synced; // file sizes at the last kill
    for (int kill = 0; kill < kills; ++kill) {
        const std::string& phase = phases[kill % 4];
        int pass = int(random() % (kill % 4 ? 8 : 60)); // writes let through (the log takes several a batch)
        const bool entering = random() % 2;
        ::setenv("TAMSA_SYNC", kill % 2 ? "full" : "", 1); // every other writer syncs each batch
        const std::string acks = storagePath() + "Acks" + std::to_string(kill); // batches stored
        const std::string at = killAtWrite(
            [&] {
                void* database = openStore(storagePath());
                const uint64_t first = 1 + uint64_t(kill) * 100000;
                for (uint64_t id = first; id < first + 4000 && putOn(database, id, 40) == 40; id += 40) {
                    std::ofstream(acks, std::ios::app) << id << "\n";
                }
            },
            [&](const std::string& path, bool entry) {
                return QString(path.c_str()).endsWith(phase.c_str()) && entry == entering && pass-- == 0;
            });
        std::ifstream stored(acks);
        for (uint64_t id = 0; stored >> id;) {
            std::generate_n(std::back_inserter(acknowledged), 40, [&id] { return id++; });
        }
        ASSERT_FALSE(at.empty()) << "the writer was never killed (" << phase << ")";

        void* database = openHandle();
        const Ids found = idsOf(searchStore(database, QueryOptions()));
        for (const uint64_t id : acknowledged) {
            EXPECT_TRUE(std::count(found.begin(), found.end(), id)) << id << " lost";
            id % 37 ? void() : void(agrees(database, id));
        }
        ASSERT_EQ(putOn(database, 900000 + uint64_t(kill) * 10, 3, &acknowledged), 3) << "after " << phase;
        EXPECT_TRUE(agrees(database, acknowledged.back())) << "the next ingest's object, by compact rows";
        Tamsa_ReleaseDatabase(&database);

        // The database file is written only by synced checkpoints; the log's index is rebuilt.
        const std::string copy = storagePath() + "Power" + std::to_string(kill);
        std::filesystem::copy(storagePath(), copy, std::filesystem::copy_options::recursive);
        std::filesystem::remove(copy + "/tamsa.db-shm");
        for (const auto& entry : std::filesystem::recursive_directory_iterator(copy)) {
            const std::string name = entry.path().string().substr(copy.size());
            const uintmax_t size = entry.is_regular_file() ? entry.file_size() : 0, from = synced[name];
            const uintmax_t cut = size > from ? from + random() % (size - from) : size;
            synced[name] = size;
            if (name != "/tamsa.db" && cut < size) {
                std::filesystem::resize_file(entry.path(), cut);
                std::filesystem::resize_file(entry.path(), random() % 2 ? size : cut); // or zeroed
            }
        }
        SCOPED_TRACE("after a power loss in " + phase);
        const StoreHandle lost(openStore(copy));
        searchStore(lost.get(), QueryOptions()); // fails the test unless it ends normally
        // The objects whose rows the loss may have reached.
        std::for_each(acknowledged.end() - std::min<ptrdiff_t>(ptrdiff_t(acknowledged.size()), 60),
                      acknowledged.end(), [&](uint64_t id) { agrees(lost.get(), id); });
        EXPECT_EQ(putOn(lost.get(), 950000 + uint64_t(kill) * 10, 3), 3);
    }
    std::printf("%d kills over the four phases, %zu acknowledged objects found (seed %u)\n", kills,
                acknowledged.size(), seed);
}

} // namespace
