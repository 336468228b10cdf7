// Object-id map: ids by name and path, names and paths by id, rename,
// release, cluster and slot bookkeeping, the case rule and the race on new
// names.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../object_id_map_impl.h"
#include "cp/object_id_map.h"
#include "qx/qx_memory.h"

namespace {

// "<prefix><n>", built by appending: g++ 12 at -O2 misreads
// `"lit" + std::to_string(n)` as an overlapping copy (-Wrestrict).
std::string numbered(const char* prefix, long long n)
{
    std::string out(prefix);
    out += std::to_string(n);
    return out;
}

std::string take(qx_char* s)
{
    std::string copy(s);
    qx_memory_deallocate(s);
    return copy;
}

struct FactoryDeleter {
    void operator()(qx_object_id_map_factory* f) const { qx_object_id_map_destroy_factory(f); }
};
struct MapDeleter {
    void operator()(qx_object_id_map* m) const { qx_object_id_map_destroy(m); }
};

// A map in the pool core's form (separator 0x01, escape 0x03) or the mount's
// ("/", no escape).
class Map {
  public:
    Map(qx_char separator, qx_char escape, std::uint32_t case_flag)
    {
        qx_object_id_map_factory* f = nullptr;
        EXPECT_TRUE(qx_succeeded(qx_object_id_map_create_factory(0, separator, escape, &f)));
        factory_.reset(f);
        qx_object_id_map* m = nullptr;
        const std::uint8_t guid[16] = {1, 2, 3};
        EXPECT_TRUE(qx_succeeded(qx_object_id_map_create(f, guid, QX_OBJECT_ID_ROOT, case_flag, &m)));
        map_.reset(m);
    }
    static Map pool(std::uint32_t case_flag = QX_OBJECT_ID_MAP_CASE_SENSITIVE)
    {
        return Map('\x01', '\x03', case_flag);
    }
    static Map mount(std::uint32_t case_flag = QX_OBJECT_ID_MAP_CASE_SENSITIVE)
    {
        return Map('/', 0, case_flag);
    }

    qx_object_id_map* get() const { return map_.get(); }

    std::uint64_t id(std::uint64_t parent, const std::string& name) const
    {
        std::uint64_t out = 0;
        qx_result r = qx_object_id_map_get_id_by_name(get(), parent, name.c_str(), &out);
        EXPECT_TRUE(qx_succeeded(r)) << name << " " << std::hex << r;
        return out;
    }
    std::uint64_t id_by_path(const std::string& path) const
    {
        std::uint64_t out = 0;
        qx_result r = qx_object_id_map_get_id_by_path(get(), path.c_str(), &out);
        EXPECT_TRUE(qx_succeeded(r)) << path << " " << std::hex << r;
        return out;
    }
    std::string path(std::uint64_t id) const
    {
        qx_char* out = nullptr;
        qx_result r = qx_object_id_map_get_path_by_id(get(), id, &out);
        return qx_succeeded(r) ? take(out) : "<fail>";
    }
    std::string name(std::uint64_t id) const
    {
        qx_char* out = nullptr;
        qx_result r = qx_object_id_map_get_name_by_id(get(), id, &out);
        return qx_succeeded(r) ? take(out) : "<fail>";
    }
    std::uint64_t parent(std::uint64_t id) const
    {
        std::uint64_t out = 0;
        EXPECT_TRUE(qx_succeeded(qx_object_id_map_get_parent_id_by_id(get(), id, &out)));
        return out;
    }
    qx_result rename(std::uint64_t id, std::uint64_t new_parent, const std::string& name) const
    {
        return qx_object_id_map_rename(get(), id, new_parent, name.c_str());
    }
    qx_result release(std::uint64_t id) const { return qx_object_id_map_release_id(get(), id); }
    // Child slots in use in the folder (dead ones included).
    std::uint32_t slots(std::uint64_t folder) const
    {
        const auto* e = get()->store.find(folder);
        return (e && e->children) ? e->children->used_slots() : 0;
    }

  private:
    std::unique_ptr<qx_object_id_map_factory, FactoryDeleter> factory_;
    std::unique_ptr<qx_object_id_map, MapDeleter> map_;
};

constexpr std::uint64_t kRoot = QX_OBJECT_ID_ROOT;

TEST(ObjectIdMapHash, IsTheMsbFirstCrc32WithoutFinalXor)
{
    struct Case {
        const char* text;
        bool fold;
        std::uint32_t hash;
    } cases[] = {
        {"123456789", false, 0x89A1897Fu}, // the catalogue check value of this CRC form
        {"readme", false, 0x3EBBB7CDu},    {"README", true, 0x3EBBB7CDu}, // folded before hashing
        {"a", false, 0xA864DB20u},         {"", false, 1u}, // 0 marks a dead slot, so it becomes 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qx_object_id_map_name_hash(c.text, std::strlen(c.text), c.fold), c.hash);
    }
    EXPECT_NE(qx_object_id_map_name_hash("README", 6, false), 0x3EBBB7CDu);
    const char high[] = {'\xC3', '\xA9'}; // bytes above 0x7F are taken unsigned
    EXPECT_EQ(qx_object_id_map_name_hash(high, 2, false), qx_object_id_map_name_hash(high, 2, true));
}

// The hash takes names several bytes a step: every length, every byte value
// and both case rules give what the CRC taken bit by bit gives.
TEST(ObjectIdMapHash, MatchesTheCrcTakenBitByBit)
{
    const auto reference = [](const std::string& name, bool fold) {
        std::uint32_t crc = 0;
        for (unsigned char byte : name) {
            if (fold && byte >= 'A' && byte <= 'Z')
                byte = static_cast<unsigned char>(byte - 'A' + 'a');
            crc ^= std::uint32_t{byte} << 24;
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
        return crc == 0 ? 1u : crc;
    };
    std::string all_bytes;
    for (int b = 1; b < 256; ++b)
        all_bytes.push_back(static_cast<char>(b));
    std::uint32_t seed = 12345;
    for (std::size_t length = 0; length <= 40; ++length) {
        std::string name;
        for (std::size_t i = 0; i < length; ++i) {
            seed = seed * 1103515245u + 12345u;
            name.push_back(all_bytes[(seed >> 16) % all_bytes.size()]);
        }
        for (const std::string& text : {name, all_bytes.substr(length, length), std::string(length, 'Z')})
            for (const bool fold : {false, true}) {
                SCOPED_TRACE(testing::Message() << "length " << length << (fold ? " folded" : ""));
                EXPECT_EQ(qx_object_id_map_name_hash(text.data(), text.size(), fold), reference(text, fold));
            }
    }
    // Each byte either side of the letters, in every position of a step.
    for (const char edge : {'@', 'A', 'Z', '[', '`', 'a', 'z', '{', '\xC1', '\xDA'})
        for (std::size_t at = 0; at < 8; ++at) {
            std::string text(8, 'q');
            text[at] = edge;
            EXPECT_EQ(qx_object_id_map_name_hash(text.data(), 8, true), reference(text, true))
                << int(edge) << at;
        }
}

TEST(ObjectIdMap, NewMapHoldsOnlyTheRoot)
{
    for (int form = 0; form < 2; ++form) {
        Map m = form ? Map::mount() : Map::pool();
        std::uint64_t root = 0;
        ASSERT_TRUE(qx_succeeded(qx_object_id_map_get_root_id(m.get(), &root)));
        EXPECT_EQ(root, kRoot);
        EXPECT_EQ(m.path(kRoot), std::string(1, m.get()->factory->separator));
        EXPECT_EQ(m.name(kRoot), "<root>");
        EXPECT_EQ(m.parent(kRoot), kRoot);
        EXPECT_EQ(m.id_by_path(""), kRoot);
        EXPECT_EQ(m.id(kRoot, "first"), 3u);
        EXPECT_EQ(m.id(kRoot, "second"), 4u);
        EXPECT_EQ(m.id(kRoot, "first"), 3u);
    }
}

TEST(ObjectIdMap, CaseRule)
{
    // Linux members are case-sensitive: "Readme" and "README" are two files.
    Map exact = Map::pool(QX_OBJECT_ID_MAP_CASE_SENSITIVE);
    std::uint64_t a = exact.id(kRoot, "Readme");
    std::uint64_t b = exact.id(kRoot, "README");
    EXPECT_NE(a, b);
    EXPECT_EQ(exact.name(a), "Readme");
    EXPECT_EQ(exact.name(b), "README");
    EXPECT_EQ(exact.id(kRoot, "Readme"), a);

    Map folded = Map::pool(QX_OBJECT_ID_MAP_CASE_INSENSITIVE);
    std::uint64_t c = folded.id(kRoot, "Readme");
    EXPECT_EQ(folded.id(kRoot, "README"), c);
    EXPECT_EQ(folded.name(c), "Readme");                          // the first spelling is kept
    ASSERT_TRUE(qx_succeeded(folded.rename(c, kRoot, "READme"))); // a change of case only
    EXPECT_EQ(folded.name(c), "READme");
    EXPECT_EQ(folded.id(kRoot, "readme"), c);
    // Only ASCII letters fold.
    EXPECT_NE(folded.id(kRoot, "\xC3\xA9"), folded.id(kRoot, "\xC3\x89"));
}

TEST(ObjectIdMap, PathsResolveComponentByComponent)
{
    Map m = Map::mount();
    std::uint64_t c = m.id_by_path("/a//b/c/");
    std::uint64_t a = m.id(kRoot, "a");
    std::uint64_t b = m.id(a, "b");
    EXPECT_EQ(m.id(b, "c"), c);
    EXPECT_EQ(m.parent(c), b);
    EXPECT_EQ(m.path(c), "/a/b/c");
    EXPECT_EQ(m.name(c), "c");
    EXPECT_EQ(m.id_by_path("a/b"), b);
}

TEST(ObjectIdMap, EscapedNamesInThePoolForm)
{
    Map m = Map::pool();
    const std::string raw = std::string("x\x01y\x03z");
    std::uint64_t dir = m.id(kRoot, "dir");
    std::uint64_t id = m.id(dir, raw);
    EXPECT_EQ(m.name(id), raw);
    EXPECT_EQ(m.path(id), std::string("\x01"
                                      "dir\x01x\x03\x01y\x03\x03z"));
    // The path form names the same object as the raw name.
    EXPECT_EQ(m.id_by_path(std::string("dir\x01x\x03\x01y\x03\x03z")), id);
    EXPECT_EQ(m.id_by_path(m.path(id)), id);
}

// Names are checked for the separator and the escape several bytes at a
// time: either byte is found wherever it stands.
TEST(ObjectIdMap, SeparatorAndEscapeFoundAtEveryPosition)
{
    Map pool = Map::pool();
    Map mount = Map::mount();
    std::uint64_t out = 0;
    for (std::size_t length = 1; length <= 18; ++length)
        for (std::size_t at = 0; at < length; ++at)
            for (const char special : {'\x01', '\x03'}) {
                std::string raw(length, 'n');
                raw[at] = special;
                SCOPED_TRACE(testing::Message()
                             << "length " << length << " at " << at << " byte " << int(special));
                std::string stored = raw;
                stored.insert(at, 1, '\x03');
                const std::uint64_t id = pool.id(kRoot, raw);
                EXPECT_EQ(pool.path(id), "\x01" + stored);
                EXPECT_EQ(pool.name(id), raw);
                raw[at] = '/';
                EXPECT_TRUE(qx_is_code(qx_object_id_map_get_id_by_name(mount.get(), kRoot, raw.c_str(), &out),
                                       QX_CODE_INVALID_ARGUMENT));
            }
}

TEST(ObjectIdMap, RefusesNamesThatAreNoEntries)
{
    Map pool = Map::pool();
    Map mount = Map::mount();
    std::uint64_t out = 0;
    for (const char* name : {"", ".", ".."}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(qx_is_code(qx_object_id_map_get_id_by_name(pool.get(), kRoot, name, &out),
                               QX_CODE_INVALID_ARGUMENT));
        EXPECT_TRUE(qx_is_code(qx_object_id_map_get_id_by_name(mount.get(), kRoot, name, &out),
                               QX_CODE_INVALID_ARGUMENT));
    }
    // Without an escape a separator cannot be part of a name.
    EXPECT_TRUE(qx_is_code(qx_object_id_map_get_id_by_name(mount.get(), kRoot, "a/b", &out),
                           QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_is_code(qx_object_id_map_get_id_by_path(mount.get(), "a/../../etc", &out),
                           QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(
        qx_is_code(qx_object_id_map_get_id_by_path(pool.get(), "a\x01..", &out), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(
        qx_is_code(qx_object_id_map_get_id_by_path(pool.get(), "a\x03x", &out), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(
        qx_is_code(qx_object_id_map_get_id_by_path(pool.get(), "a\x03", &out), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_is_code(pool.rename(pool.id(kRoot, "f"), kRoot, ".."), QX_CODE_INVALID_ARGUMENT));
}

TEST(ObjectIdMap, UnknownIdsAnswer123)
{
    Map m = Map::pool();
    std::uint64_t out = 0;
    qx_char* text = nullptr;
    EXPECT_TRUE(qx_is_code(qx_object_id_map_get_id_by_name(m.get(), 99, "a", &out), QX_CODE_DOES_NOT_EXIST));
    EXPECT_TRUE(qx_is_code(qx_object_id_map_get_path_by_id(m.get(), 99, &text), QX_CODE_DOES_NOT_EXIST));
    EXPECT_TRUE(qx_is_code(qx_object_id_map_get_name_by_id(m.get(), 1, &text), QX_CODE_DOES_NOT_EXIST));
    EXPECT_TRUE(qx_is_code(qx_object_id_map_get_parent_id_by_id(m.get(), 0, &out), QX_CODE_DOES_NOT_EXIST));
    EXPECT_TRUE(qx_is_code(m.rename(99, kRoot, "x"), QX_CODE_DOES_NOT_EXIST));
    EXPECT_TRUE(qx_is_code(m.rename(m.id(kRoot, "a"), 99, "x"), QX_CODE_DOES_NOT_EXIST));
    EXPECT_TRUE(qx_is_code(m.release(99), QX_CODE_DOES_NOT_EXIST));
}

TEST(ObjectIdMap, ReleasedIdsStayHoles)
{
    Map m = Map::pool();
    std::uint64_t dir = m.id(kRoot, "dir");
    std::uint64_t file = m.id(dir, "f");
    std::uint64_t other = m.id(kRoot, "other");
    ASSERT_TRUE(qx_succeeded(m.release(file)));
    EXPECT_EQ(m.name(file), "<fail>");
    EXPECT_TRUE(qx_is_code(m.release(file), QX_CODE_DOES_NOT_EXIST));
    std::uint64_t again = m.id(dir, "f");
    EXPECT_GT(again, other); // never handed out twice
    EXPECT_EQ(m.path(again), "\x01"
                             "dir\x01"
                             "f");

    // A released folder leaves its children unreachable by path.
    ASSERT_TRUE(qx_succeeded(m.release(dir)));
    EXPECT_EQ(m.path(again), "<fail>");
    std::uint64_t out = 0;
    EXPECT_TRUE(qx_is_code(qx_object_id_map_get_id_by_name(m.get(), dir, "f", &out), QX_CODE_DOES_NOT_EXIST));

    // The root always resolves.
    EXPECT_TRUE(qx_succeeded(m.release(kRoot)));
    EXPECT_EQ(m.name(kRoot), "<root>");
}

TEST(ObjectIdMap, RenameKeepsTheId)
{
    Map m = Map::pool();
    std::uint64_t a = m.id(kRoot, "a");
    std::uint64_t b = m.id(kRoot, "b");
    std::uint64_t f = m.id(a, "f");

    ASSERT_TRUE(qx_succeeded(m.rename(f, b, "g")));
    EXPECT_EQ(m.path(f), "\x01"
                         "b\x01g");
    EXPECT_EQ(m.parent(f), b);
    EXPECT_EQ(m.id(b, "g"), f);
    EXPECT_NE(m.id(a, "f"), f); // the old parent no longer finds it

    ASSERT_TRUE(qx_succeeded(m.rename(f, b, "h"))); // same parent, new name
    EXPECT_EQ(m.id(b, "h"), f);
    EXPECT_NE(m.id(b, "g"), f);

    // Onto a name that is mapped already: the renamed object owns the name.
    std::uint64_t target = m.id(a, "t");
    ASSERT_TRUE(qx_succeeded(m.rename(f, a, "t")));
    EXPECT_EQ(m.id(a, "t"), f);
    EXPECT_EQ(m.path(target), "\x01"
                              "a\x01t"); // the replaced id still resolves until released
    ASSERT_TRUE(qx_succeeded(m.release(target)));
    EXPECT_EQ(m.id(a, "t"), f);
}

TEST(ObjectIdMap, RenameCannotMakeACycle)
{
    Map m = Map::mount();
    std::uint64_t a = m.id_by_path("a");
    std::uint64_t c = m.id_by_path("a/b/c");
    EXPECT_TRUE(qx_is_code(m.rename(a, c, "a"), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_is_code(m.rename(a, a, "x"), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_is_code(m.rename(kRoot, a, "r"), QX_CODE_INVALID_ARGUMENT));
    EXPECT_EQ(m.path(c), "/a/b/c");
}

TEST(ObjectIdMap, LastIdBeforeTheCounterWrapsIsTwoToThe64MinusTwo)
{
    Map m = Map::pool();
    m.get()->next_id = UINT64_MAX - 1;
    EXPECT_EQ(m.id(kRoot, "last"), UINT64_MAX - 1);
    std::uint64_t out = 0;
    EXPECT_TRUE(qx_is_code(qx_object_id_map_get_id_by_name(m.get(), kRoot, "one more", &out),
                           QX_CODE_NOT_IMPLEMENTED));
    EXPECT_EQ(m.id(kRoot, "last"), UINT64_MAX - 1); // known names still resolve
    EXPECT_EQ(m.name(UINT64_MAX - 1), "last");
}

TEST(ObjectIdMap, ClustersOpenAtEntry125AndCloseWhenTheirTailIsReleased)
{
    Map m = Map::pool();
    auto& store = m.get()->store;
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 123; ++i)
        ids.push_back(m.id(kRoot, numbered("n", i)));
    EXPECT_EQ(store.cluster_count(), 1u); // the root and 123 names
    ids.push_back(m.id(kRoot, "n123"));
    EXPECT_EQ(store.cluster_count(), 2u);
    for (int i = 124; i < 248; ++i)
        ids.push_back(m.id(kRoot, numbered("n", i)));
    EXPECT_EQ(store.cluster_count(), 3u);

    // Holes in the middle keep the cluster; ids around them still resolve.
    for (int i = 130; i < 200; i += 2)
        ASSERT_TRUE(qx_succeeded(m.release(ids[i])));
    EXPECT_EQ(store.cluster_count(), 3u);
    EXPECT_EQ(m.name(ids[131]), "n131");
    EXPECT_EQ(m.name(ids[130]), "<fail>");

    // Releasing every entry of the last cluster, from the front, drops it.
    for (int i = 124; i < 248; ++i)
        m.release(ids[i]);
    EXPECT_EQ(store.cluster_count(), 2u);
    EXPECT_EQ(m.name(ids[123]), "n123");
    EXPECT_EQ(m.name(ids[0]), "n0");
    EXPECT_EQ(m.id(kRoot, "fresh"), ids.back() + 1);
}

TEST(ObjectIdMap, SlotsOfReleasedAndMovedChildrenAreReused)
{
    Map m = Map::pool();
    std::uint64_t dir = m.id(kRoot, "dir");
    std::uint64_t other = m.id(kRoot, "other");
    for (int round = 0; round < 1000; ++round) {
        std::uint64_t f = m.id(dir, numbered("tmp", round));
        ASSERT_TRUE(qx_succeeded(m.release(f)));
    }
    EXPECT_LE(m.slots(dir), 4u);
    for (int round = 0; round < 1000; ++round) {
        std::uint64_t f = m.id(dir, numbered("mv", round));
        ASSERT_TRUE(qx_succeeded(m.rename(f, other, numbered("mv", round))));
    }
    EXPECT_LE(m.slots(dir), 4u);
    EXPECT_EQ(m.slots(other), 1000u);
}

TEST(ObjectIdMap, BatchedLookupsGiveTheIdsOfSingleOnes)
{
    // A large folder (looked up through its index) and a small one; known
    // and new names, case variants, names that need escaping, a name twice.
    for (const int known : {3, 3000}) {
        SCOPED_TRACE(known);
        Map m = Map::pool(QX_OBJECT_ID_MAP_CASE_INSENSITIVE);
        const std::uint64_t dir = m.id(kRoot, "dir");
        std::vector<std::string> names;
        for (int i = 0; i < known; ++i)
            m.id(dir, names.emplace_back(numbered("Name", i)));
        names.push_back("NAME1");
        names.push_back(std::string("x\x01y\x03z"));
        names.push_back("\xff\xfe not UTF-8");
        for (int i = 0; i < 100; ++i)
            names.push_back(numbered("new", i));
        names.push_back("new7");
        const std::vector<std::string_view> views(names.begin(), names.end());
        std::vector<std::uint64_t> ids(names.size());
        ASSERT_TRUE(qx_succeeded(qx_object_id_map_get_ids_by_names(m.get(), dir, views, ids)));
        for (std::size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(ids[i], m.id(dir, names[i])) << names[i];
        EXPECT_EQ(m.name(ids.back()), "new7");

        // A name that is no entry fails the batch, as it fails alone.
        const std::vector<std::string_view> bad{"Name0", ".."};
        std::vector<std::uint64_t> two(2);
        EXPECT_TRUE(
            qx_is_code(qx_object_id_map_get_ids_by_names(m.get(), dir, bad, two), QX_CODE_INVALID_ARGUMENT));
    }
}

// A batch tries the id after the last one found first: whatever lies there
// (a name of another folder, a released or renamed entry, a name that
// escapes to the one asked for), the batch answers what single look-ups do.
TEST(ObjectIdMap, BatchedLookupsTryingTheNextIdGiveTheIdsOfSingleOnes)
{
    for (const std::uint32_t case_flag :
         {QX_OBJECT_ID_MAP_CASE_SENSITIVE, QX_OBJECT_ID_MAP_CASE_INSENSITIVE}) {
        SCOPED_TRACE(case_flag);
        Map m = Map::pool(case_flag);
        const std::uint64_t dir = m.id(kRoot, "dir");
        const std::uint64_t other = m.id(kRoot, "other");
        std::vector<std::string> names;
        for (int i = 0; i < 40; ++i)
            m.id(dir, names.emplace_back(numbered("n", i)));
        // Next ids that are no child of dir under the name asked for.
        m.id(dir, names.emplace_back("a"));
        m.id(other, "b"); // "b" of another folder next
        m.id(dir, names.emplace_back("b"));
        const std::uint64_t gone = m.id(dir, "c");
        ASSERT_TRUE(qx_succeeded(m.release(gone))); // a hole next
        m.id(dir, names.emplace_back("d"));
        const std::uint64_t moved = m.id(dir, "e");
        ASSERT_TRUE(qx_succeeded(m.rename(moved, dir, "e2"))); // renamed in place
        names.push_back("e");
        names.push_back("e2");
        m.id(dir, names.emplace_back("w"));
        m.id(dir, std::string("x\x01y"));           // stored as x ESC SEP y, next after "w"
        names.push_back(std::string("x\x03\x01y")); // those very bytes, asked raw
        names.push_back(std::string("x\x01y"));
        names.push_back("N1");
        for (int i = 0; i < 40; ++i) // known, then backwards: every guess fails
            names.push_back(numbered("n", 39 - i));
        std::vector<std::uint64_t> ids(names.size());
        const std::vector<std::string_view> views(names.begin(), names.end());
        ASSERT_TRUE(qx_succeeded(qx_object_id_map_get_ids_by_names(m.get(), dir, views, ids)));
        for (std::size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(ids[i], m.id(dir, names[i])) << i;
        EXPECT_NE(m.id(dir, "b"), m.id(other, "b"));
    }
}

TEST(ObjectIdMap, LargeFoldersStayConsistent)
{
    // Past a few chunks a folder is looked up through its index; releases,
    // renames and re-lookups must keep index and slots in step.
    Map m = Map::pool(QX_OBJECT_ID_MAP_CASE_INSENSITIVE);
    std::uint64_t dir = m.id(kRoot, "big");
    std::map<std::string, std::uint64_t> ids;
    for (int i = 0; i < 3000; ++i) {
        std::string n = numbered("Name", i);
        ids[n] = m.id(dir, n);
    }
    for (int i = 0; i < 3000; i += 3) {
        std::string n = numbered("Name", i);
        ASSERT_TRUE(qx_succeeded(m.release(ids[n])));
        ids.erase(n);
    }
    for (int i = 1; i < 3000; i += 3) {
        std::string n = numbered("Name", i);
        ASSERT_TRUE(qx_succeeded(m.rename(ids[n], dir, numbered("Renamed", i))));
        ids[numbered("Renamed", i)] = ids[n];
        ids.erase(n);
    }
    for (const auto& [n, id] : ids) {
        SCOPED_TRACE(n);
        EXPECT_EQ(m.id(dir, n), id);
        std::string upper = n;
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(m.id(dir, upper), id);
    }
    EXPECT_LE(m.slots(dir), 3000u); // the released thousand made room for the new names
}

TEST(ObjectIdMapThreaded, OneNewNameGetsOneIdUnderConcurrentLookups)
{
    Map m = Map::pool();
    constexpr int kThreads = 8;
    constexpr int kNames = 300;
    std::vector<std::vector<std::uint64_t>> seen(kThreads, std::vector<std::uint64_t>(kNames));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads)
                std::this_thread::yield();
            for (int i = 0; i < kNames; ++i) {
                int n = (t % 2) ? i : kNames - 1 - i; // meet from both ends
                seen[t][n] = m.id(kRoot, numbered("new", n));
            }
        });
    for (auto& th : threads)
        th.join();
    std::set<std::uint64_t> distinct;
    for (int n = 0; n < kNames; ++n) {
        for (int t = 1; t < kThreads; ++t)
            ASSERT_EQ(seen[t][n], seen[0][n]) << "name " << n;
        distinct.insert(seen[0][n]);
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kNames));
    // No id was spent on a duplicate: the next new name follows directly.
    EXPECT_EQ(m.id(kRoot, "after"), 3u + kNames);
}

TEST(ObjectIdMapThreaded, LookupsRenamesAndReleasesInterleave)
{
    Map m = Map::mount();
    std::uint64_t a = m.id(kRoot, "a");
    std::uint64_t b = m.id(kRoot, "b");
    std::atomic<bool> stop{false};
    std::thread mover([&] {
        for (int i = 0; i < 2000; ++i) {
            std::uint64_t f = m.id(a, numbered("f", i % 50));
            m.rename(f, b, numbered("g", i));
            if (i % 3 == 0)
                m.release(f);
        }
        stop = true;
    });
    std::thread reader([&] {
        while (!stop) {
            std::uint64_t g = m.id(b, "g1");
            qx_char* path = nullptr;
            if (qx_succeeded(qx_object_id_map_get_path_by_id(m.get(), g, &path))) {
                EXPECT_EQ(path[0], '/');
                qx_memory_deallocate(path);
            }
        }
    });
    mover.join();
    reader.join();
    EXPECT_EQ(m.path(m.id(b, "g1999")), "/b/g1999");
}

} // namespace

TEST(ObjectIdMapSlotIndex, EqualHashesAndRemovalsKeepEveryEntryFindable)
{
    // Few hashes for many slots: long probe runs, with cells emptied in the
    // middle of them, must still lead to every entry behind.
    talvek::cp::oidmap::SlotIndex index;
    auto hash_of = [](std::uint32_t flat) { return 7 + flat % 5; };
    auto found = [&](std::uint32_t flat) {
        return index.any_of(hash_of(flat), [&](std::uint32_t f) { return f == flat; });
    };
    for (std::uint32_t flat = 0; flat < 300; ++flat) {
        index.reserve(index.size() + 1);
        index.insert(hash_of(flat), flat);
    }
    for (std::uint32_t flat = 0; flat < 300; flat += 2)
        index.erase(hash_of(flat), flat);
    EXPECT_EQ(index.size(), 150u);
    for (std::uint32_t flat = 0; flat < 300; ++flat)
        EXPECT_EQ(found(flat), flat % 2 == 1) << flat;
    // Emptied cells are taken again and the table grows past them.
    for (std::uint32_t flat = 300; flat < 1000; ++flat) {
        index.reserve(index.size() + 1);
        index.insert(hash_of(flat), flat);
    }
    for (std::uint32_t flat = 0; flat < 1000; ++flat)
        EXPECT_EQ(found(flat), flat >= 300 || flat % 2 == 1) << flat;
    EXPECT_FALSE(index.any_of(99, [](std::uint32_t) { return true; }));
}
