// Reading definition files: the bytes are read once (within the size cap),
// parsed once with an event-driven handler into records of this parse
// only, checked, and -- when loading -- moved into the store. What was
// tested is what is loaded, and a refused file changes nothing.
#include <cctype>
#include <cstring>
#include <unordered_set>
#include <vector>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_net.h"
#include "qx/qx_string.h"
#include "vplib/vp_pool_name.h"
#include "vplib/vp_product.h"
#include "vplib/vp_store_internal.h"
#include "vplib/vp_text_forms.h"
#include "vplib/vp_xml_text.h"

namespace vpstore {

namespace {

// Position of the parse in the document. The numbers missing here, such as 5 to 10, are states of
// elements that hold a value; they stand as plain numbers in the rule table and in the switches on
// state, so a renumbering must change all of these together.
enum State : int {
    kError = -1,
    kStart = 0,
    kRoot = 1,
    kMember = 2,
    kPoolList = 3,
    kPool = 4,
    kMembersList = 11,
    kMachineSettings = 21,
    kMachine = 22,
    kSkipping = 30,
    kDone = 31,
};

struct ElementRule {
    const char* name;
    int state;
    int from; // the state it is entered from and returns to
};

// A name may appear once, because the lookup goes by name alone and returns one parent state. The
// first letter must be A to Z, since it picks the bucket: NAME goes to index 13.
constexpr ElementRule kRules[] = {
    {"VOLUME_POOL_DEFINITION", kRoot, kStart},
    {"VOLUME_POOL_LIST", kPoolList, kRoot},
    {"VOLUME_POOL", kPool, kPoolList},
    {"PARENT_POOL_NAME", 5, kPool},
    {"PARENT_POOL_IP_ADDRESS", 6, kPool},
    {"NAME", 7, kPool},
    {"STRATEGY", 8, kPool},
    {"SECONDARY_STRATEGY", 9, kPool},
    {"AMBIGUITY_RESOLUTION", 10, kPool},
    {"REBUILD_SPOTLIGHT_DB", 26, kPool},
    {"MEMBERS_LIST", kMembersList, kPool},
    {"MEMBER", kMember, kMembersList},
    {"PRIORITY", 12, kMember},
    {"SOFT_LIMIT", 13, kMember},
    {"OPTIMIZATION_LIMIT", 14, kMember},
    {"NEAR_LINE_TARGET", 15, kMember},
    {"AFFINITY", 16, kMember},
    {"COLOUR", 17, kMember},
    {"SUGGESTED_PATH", 18, kMember},
    {"SUGGESTED_NAME", 19, kMember},
    {"DEVICE_NAME", 20, kMember},
    {"MACHINE_SETTINGS", kMachineSettings, kRoot},
    {"MACHINE", kMachine, kMachineSettings},
    {"POOL_MOUNT_POINT", 23, kMachine},
    {"VOLUME_MOUNT_POINT", 24, kMachine},
    {"AUTOMOUNT_POOL", 25, kMachine},
    {"VOLUME_PERSISTENCE", 27, kMachine},
    {"AMBIGUITY_CHECK_STATUS", 28, kMachine},
    {"AMBIGUITY_REPORT_PATH", 29, kMachine},
};

// Rules bucketed by first letter: every element start and end looks one up.
struct RuleIndex {
    // The pointers refer to the constant table above, which lives as long as the program, so the
    // index owns nothing.
    std::vector<const ElementRule*> buckets[26];
    RuleIndex()
    {
        for (const ElementRule& r : kRules)
            buckets[r.name[0] - 'A'].push_back(&r);
    }
};

const ElementRule* rule_of(const xmlChar* name)
{
    static const RuleIndex index;
    // The range test has to precede the subtraction: a name starting with a lower-case letter, an
    // underscore or a non-ASCII byte would index outside the 26 buckets.
    if (name[0] < 'A' || name[0] > 'Z')
        return nullptr;
    for (const ElementRule* r : index.buckets[name[0] - 'A'])
        if (std::strcmp(reinterpret_cast<const char*>(name), r->name) == 0)
            return r;
    return nullptr;
}

// The gaps are the elements that hold other elements: 11, 21 and 22. State 26 lies in the last
// range although its parent is the pool and not the machine, which makes no difference here but
// does when the element closes.
bool is_value_state(int state)
{
    return (state >= 5 && state <= 10) || (state >= 12 && state <= 20) || (state >= 23 && state <= 29);
}

} // namespace

// One parse: its position in the document and the records it made. The
// records stay here (never in the store) until the caller moves them.
struct ParserState {
    // Serves the log messages; the parse itself works on bytes already in memory.
    std::string path;
    int state = kStart;
    // State to return to when an unknown element has been skipped. One slot is enough, because
    // unknown elements nested inside it only raise the depth.
    int saved_state = kStart;
    int skip_depth = 0;
    // The pool whose tag is open. Ownership passes to the list of pools at its end tag, and a pool
    // cut off by an error is dropped with the parse.
    std::unique_ptr<PoolDef> current_pool;
    std::unique_ptr<MemberDef> current_member;
    std::string text;
    // Tells an element without any text from one with text; the two are treated differently for
    // several values, for example a priority or a near-line target.
    bool has_text = false;
    // Holds the first error. Later ones are consequences of it and do not replace it.
    qx_result result = qx_success();
    // True while inside the MACHINE element whose GUID is that of the computer running this code.
    bool this_machine = false;
    // The pool or member that the open machine value is about. It has meaning only while the flag
    // below is set.
    QXGUID element_guid{};
    bool element_guid_set = false;
    std::vector<std::unique_ptr<PoolDef>> pools; // every VOLUME_POOL, duplicates too
    std::vector<QXGUID> guids;                   // every finished member's GUID
    bool doctype = false;
    // Limits the log to one message, as libxml2 can report several errors for one malformed file.
    bool libxml_error = false;
    bool seen_pool_list = false;
    bool seen_machine_settings = false;
    xmlParserCtxtPtr ctxt = nullptr; // while parsing, so a call-back can stop it
};

namespace {

const char* file_of(const ParserState* s)
{
    return s->path.c_str();
}

// Moves the parse to the error state, which the element and text call-backs test before doing any
// work. An error that was recorded earlier is kept, so the caller sees the cause and not what
// followed from it.
void fail(ParserState* s, std::uint32_t code)
{
    if (s->state != kError && qx_succeeded(s->result))
        s->result = qx_error(code);
    s->state = kError;
}

// Same rule as above, for callers that already have a result whose code should reach the caller
// unchanged.
void fail_with(ParserState* s, qx_result r)
{
    if (s->state != kError && qx_succeeded(s->result))
        s->result = r;
    s->state = kError;
}

// The attribute list as pairs; a null list is an empty one.
struct Attributes {
    // Names and values alternate and a null name ends the list: name, value, name, value, null.
    // The strings belong to the parser and are used only during the call-back.
    const xmlChar** list;
    const xmlChar* first_name() const { return list && list[0] ? list[0] : nullptr; }
    const xmlChar* first_value() const { return list && list[0] ? list[1] : nullptr; }
};

// Looks at the first attribute alone, so the order in the file matters: an element with GUID in
// second place counts as having none.
bool first_is_guid(const Attributes& a)
{
    return a.first_name() != nullptr && xmlStrcmp(a.first_name(), BAD_CAST "GUID") == 0;
}

bool parse_guid(const xmlChar* text, QXGUID* guid)
{
    return text != nullptr && GuidFromText(reinterpret_cast<const char*>(text), guid);
}

// VERSION has to be the first attribute. Versions 0 and 1 are accepted; 2 gives a version
// mismatch, a code of its own, so that a newer file can be told from a broken one.
void enter_root(ParserState* s, const Attributes& a)
{
    if (a.first_name() == nullptr || xmlStrcmp(a.first_name(), BAD_CAST "VERSION") != 0) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Bad or missing %s property in %s tag", "VERSION",
               "VOLUME_POOL_DEFINITION");
        return fail(s, QX_CODE_INVALID_DEFINITION);
    }
    std::uint32_t version = 0;
    qx_result r = qx_string_to_ui32_a(reinterpret_cast<const qx_char*>(a.first_value()), &version);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to parse the version %s of VPD %_s as unsigned int Result is %_r (%_z)",
               reinterpret_cast<const char*>(a.first_value()), file_of(s), &r, &r);
        return fail(s, QX_CODE_INVALID_DEFINITION);
    }
    if (version > 1) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "The parsed VPD %_s has a newer VPD version (parsed version: %lu, current version: %lu)",
               file_of(s), static_cast<std::uint64_t>(version), static_cast<std::uint64_t>(1));
        return fail(s, QX_CODE_VERSION_MISMATCH);
    }
}

void enter_pool(ParserState* s, const Attributes& a)
{
    if (!first_is_guid(a)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Missing GUID property of %s tag in VPD %_s", "VOLUME_POOL",
               file_of(s));
        return fail(s, QX_CODE_INVALID_DEFINITION);
    }
    // The record is made before its GUID is read into it. If the GUID is bad, the unfinished
    // record stays in the parse state and is released when the parse ends.
    s->current_pool = AllocatePoolDef();
    if (!parse_guid(a.first_value(), &s->current_pool->guid)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Bad GUID property of %s tag in VPD %_s", "VOLUME_POOL",
               file_of(s));
        return fail(s, QX_CODE_INVALID_DEFINITION);
    }
}

// Stricter than the other elements: GUID must come first, TYPE must be present, and an unknown or
// repeated attribute refuses the whole file.
void enter_member(ParserState* s, const Attributes& a)
{
    if (!first_is_guid(a)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Missing properties of %s tag in VPD %_s", "MEMBER",
               file_of(s));
        return fail(s, QX_CODE_INVALID_DEFINITION);
    }
    const xmlChar* guid = nullptr;
    const xmlChar* type = nullptr;
    // Steps by two to go from name to name. For GUID followed by TYPE, the first round fills the
    // guid slot, the second the type slot, and the null after them ends the loop.
    for (const xmlChar** p = a.list; p && p[0]; p += 2) {
        const xmlChar** slot = nullptr;
        if (xmlStrcmp(p[0], BAD_CAST "GUID") == 0)
            slot = &guid;
        else if (xmlStrcmp(p[0], BAD_CAST "TYPE") == 0)
            slot = &type;
        if (slot == nullptr) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unrecognized property %s of %s tag in VPD %_s",
                   reinterpret_cast<const char*>(p[0]), "MEMBER", file_of(s));
            return fail(s, QX_CODE_INVALID_DEFINITION);
        }
        // A filled slot is never null, because a null value is stored as empty text below. A
        // non-null slot therefore means that the attribute was seen before.
        if (*slot != nullptr) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "More than one %s properties in %s tag in VPD %_s",
                   reinterpret_cast<const char*>(p[0]), "MEMBER", file_of(s));
            return fail(s, QX_CODE_INVALID_DEFINITION);
        }
        *slot = p[1] ? p[1] : BAD_CAST "";
    }
    if (type == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Missing %s property in %s tag in VPD %_s", "TYPE", "MEMBER",
               file_of(s));
        return fail(s, QX_CODE_INVALID_DEFINITION);
    }
    s->current_member = AllocateMemberDef();
    if (!parse_guid(guid, &s->current_member->guid)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Bad %s property of %s tag in VPD %_s", "GUID", "MEMBER",
               file_of(s));
        return fail(s, QX_CODE_INVALID_DEFINITION);
    }
    // The type text is matched against the names of types 1 to 6. The record's type stays 0 when
    // none matches, and the test after the loop relies on that to refuse the file.
    for (std::uint32_t t = 1; t <= 6; ++t)
        if (xmlStrcmp(type, BAD_CAST MemberTypeName(t)) == 0)
            s->current_member->type = t;
    if (s->current_member->type == 0) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Incorrect value %s of %s property in %s tag in VPD %_s",
               reinterpret_cast<const char*>(type), "TYPE", "MEMBER", file_of(s));
        return fail(s, QX_CODE_INVALID_DEFINITION);
    }
}

void enter_machine(ParserState* s, const Attributes& a)
{
    if (!first_is_guid(a)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "missing %s attribute in tag %s in VPD %_s", "GUID", "MACHINE",
               file_of(s));
        return fail(s, QX_CODE_INVALID_DEFINITION);
    }
    QXGUID guid;
    if (!parse_guid(a.first_value(), &guid)) {
        qx_result r = qx_error(QX_CODE_INVALID_DEFINITION);
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Invalid guid in %s tag in VPD %_s Result is %_r (%_z)",
               "MACHINE", file_of(s), &r, &r);
        return fail(s, QX_CODE_INVALID_DEFINITION);
    }
    // MACHINE elements of other computers are legal in a definition. They are still walked for
    // their structure, but their values are not applied.
    QXGUID machine;
    GetMachineGUID(&machine);
    s->this_machine = qx_guid_equal(&guid, &machine) != 0;
}

void enter_machine_value(ParserState* s, const char* name, const Attributes& a)
{
    // Cleared before any check, so that a GUID from the previous value element cannot be applied
    // to this one.
    s->element_guid_set = false;
    if (!first_is_guid(a)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Missing %s attribute in tag %s in VPD %_s", "GUID", name,
               file_of(s));
        return fail(s, QX_CODE_INVALID_DEFINITION);
    }
    // For another computer's element the GUID attribute must exist but its text is not examined,
    // so a malformed GUID there does not refuse the file.
    if (!s->this_machine)
        return;
    if (!parse_guid(a.first_value(), &s->element_guid)) {
        qx_result r = qx_error(QX_CODE_INVALID_DEFINITION);
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to convert the string %s from the guid attribute in tag %s in VPD %_s to a real "
               "QXGUID Result is "
               "%_r (%_z)",
               reinterpret_cast<const char*>(a.first_value()), name, file_of(s), &r, &r);
        return fail(s, QX_CODE_INVALID_DEFINITION);
    }
    s->element_guid_set = true;
}

// Runs twice in a normal parse: ParseVPDEvents calls it directly so that the state is valid even
// if libxml2 never starts, and libxml2 calls it again. The finished pools and GUIDs are not
// cleared, so one ParserState serves one parse.
void OnStartDocument(void* ctx)
{
    auto* s = static_cast<ParserState*>(ctx);
    s->state = kStart;
    s->result = qx_success();
    s->current_pool.reset();
    s->current_member.reset();
    s->text.clear();
    s->has_text = false;
    s->this_machine = false;
    s->seen_pool_list = false;
    s->seen_machine_settings = false;
}

void OnStartElement(void* ctx, const xmlChar* name, const xmlChar** attributes)
{
    auto* s = static_cast<ParserState*>(ctx);
    // Tested before the name is looked up, so a known element inside an unknown one is skipped
    // too. With an unknown X holding a NAME, X sets depth 0, NAME raises it to 1 and lowers it
    // again, and the end of X finds 0.
    if (s->state == kSkipping) {
        ++s->skip_depth;
        return;
    }
    if (s->state == kError)
        return;
    const ElementRule* rule = rule_of(name);
    if (rule == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Opened an unknown tag %s in VPD %_s",
               reinterpret_cast<const char*>(name), file_of(s));
        // The collected text is left alone here, so an unknown element inside a value does not
        // lose it: "a", then an unknown element holding "b", then "c" gives the value "ac".
        s->saved_state = s->state;
        s->state = kSkipping;
        s->skip_depth = 0;
        return;
    }
    // This one comparison enforces the nesting of the whole document. A PRIORITY directly under
    // VOLUME_POOL arrives in state 4 while its rule asks for 2, and the file is refused.
    if (s->state != rule->from) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "%s tag in VPD %_s on unexpected position", rule->name,
               file_of(s));
        return fail(s, QX_CODE_INVALID_DEFINITION);
    }
    // The writer edits the first list and the first machine part it finds:
    // a second one would keep values the reader applies over the edits.
    if (rule->state == kPoolList || rule->state == kMachineSettings) {
        bool& seen = rule->state == kPoolList ? s->seen_pool_list : s->seen_machine_settings;
        if (seen) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "More than one %s tag in VPD %_s", rule->name, file_of(s));
            return fail(s, QX_CODE_INVALID_DEFINITION);
        }
        seen = true;
    }
    // Set before the enter functions run, because they report failure by setting the error state,
    // which this assignment would otherwise overwrite.
    s->state = rule->state;
    s->text.clear();
    s->has_text = false;
    const Attributes a{attributes};
    switch (rule->state) {
    case kRoot:
        return enter_root(s, a);
    case kPool:
        return enter_pool(s, a);
    case kMember:
        return enter_member(s, a);
    case kMachine:
        return enter_machine(s, a);
    // These are the values under MACHINE, whose GUID attribute names a pool or a member. State 26
    // is left out: it belongs to the pool that is open and needs no GUID.
    case 23:
    case 24:
    case 25:
    case 27:
    case 28:
    case 29:
        return enter_machine_value(s, rule->name, a);
    default:
        return;
    }
}

// libxml2 may deliver one text in several pieces, so the pieces are appended and the value is
// judged at the end tag. Spaces count as text inside a value element, so such an element is not
// treated as empty.
void OnCharacters(void* ctx, const xmlChar* text, int length)
{
    auto* s = static_cast<ParserState*>(ctx);
    if (s->state == kError || s->state == kSkipping)
        return;
    if (is_value_state(s->state)) {
        s->text.append(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
        s->has_text = true;
        return;
    }
    // Between elements, white space is ordinary indentation. Other text there is ignored with a
    // warning and does not refuse the file.
    for (int i = 0; i < length; ++i)
        if (!std::isspace(text[i])) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unexpected text in VPD %_s in state %d", file_of(s),
                   s->state);
            return;
        }
}

// Text of a required decimal value; false (and the error) otherwise.
bool required_number(ParserState* s, const char* element, const char* missing, std::uint32_t* value,
                     std::uint32_t max = 0xFFFFFFFFu,
                     const char* bad = "Incorrect value in %s tag in VPD %_s")
{
    // This message takes the file name alone, while the one for a bad value takes the element and
    // the file name. Callers that pass an empty message have already dealt with missing text
    // themselves.
    if (!s->has_text) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, missing, file_of(s));
        fail(s, QX_CODE_INVALID_DEFINITION);
        return false;
    }
    // The conversion comes first, so the limit is compared with a value that was really read. With
    // a limit of 100, the text "100" passes and "101" is refused.
    if (!VP::Convert_xmlCharString_To_UINT32(value, BAD_CAST s->text.c_str()) || *value > max) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, bad, element, file_of(s));
        fail(s, QX_CODE_INVALID_DEFINITION);
        return false;
    }
    return true;
}

// Finds only pools whose end tag has been passed, as they join the list there. Machine values
// therefore take effect when VOLUME_POOL_LIST stands before MACHINE_SETTINGS in the file. The
// pointers are borrowed from the parse state.
std::vector<PoolDef*> pools_with_guid(ParserState* s, const QXGUID& guid)
{
    std::vector<PoolDef*> found;
    for (auto& p : s->pools)
        if (qx_guid_equal(&p->guid, &guid))
            found.push_back(p.get());
    return found;
}

// Called at the end tag with the state of the element being closed, as the parse state has already
// moved back to the pool. Empty name and address elements leave the field as it was allocated; an
// empty strategy is an error.
void close_pool_value(ParserState* s, int state)
{
    PoolDef* pool = s->current_pool.get();
    std::uint32_t value = 0;
    switch (state) {
    case 5:
        if (s->has_text)
            pool->parent_pool_name = s->text;
        return;
    case 6:
        if (s->has_text) {
            qx_result r = qx_string_to_ipv4(s->text.c_str(), &pool->parent_pool_address);
            if (qx_failed(r)) {
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                       "Unable to convert the string in %s tag to an IP address Result is %_r (%_z)",
                       "PARENT_POOL_IP_ADDRESS", &r, &r);
                // Keeps the code of the address conversion instead of the general one for an
                // invalid definition.
                fail_with(s, r);
            }
        }
        return;
    case 7:
        if (s->has_text)
            pool->name = s->text;
        return;
    case 8:
        if (required_number(s, "STRATEGY", "Missing strategy value in VPD %_s", &value))
            pool->strategy = value;
        return;
    case 9:
        // An empty element is accepted unless the strategy is 3. The comparison uses the strategy
        // stored so far, so it depends on STRATEGY standing earlier in the pool.
        if (!s->has_text) {
            if (pool->strategy == 3) {
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Missing secondary strategy value in VPD %_s",
                       file_of(s));
                fail(s, QX_CODE_INVALID_DEFINITION);
            }
            return;
        }
        if (required_number(s, "SECONDARY_STRATEGY", "", &value))
            pool->secondary_strategy = value;
        return;
    case 10:
        if (required_number(s, "AMBIGUITY_RESOLUTION", "Missing ambiguity resolution value in VPD %_s",
                            &value))
            pool->ambiguity_resolution = value;
        return;
    case 26:
        if (!s->has_text) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Missing rebuild spotlight database value in VPD %_s",
                   file_of(s));
            return fail(s, QX_CODE_INVALID_DEFINITION);
        }
        // The whole text is compared, so "01" or a "1" with a space beside it is refused.
        if (s->text != "1" && s->text != "0") {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Incorrect value in %s tag in VPD %_s",
                   "REBUILD_SPOTLIGHT_DB", file_of(s));
            return fail(s, QX_CODE_INVALID_DEFINITION);
        }
        pool->rebuild_spotlight = s->text == "1" ? 1 : 0;
        return;
    default:
        return;
    }
}

// Works like the function for pool values, on the open member. Missing text is an error for the
// two limits, has a substitute for the priority and the near-line target, and leaves the remaining
// fields unset.
void close_member_value(ParserState* s, int state)
{
    MemberDef* member = s->current_member.get();
    std::uint32_t value = 0;
    switch (state) {
    case 12:
        // An empty priority is what an interrupted addition leaves; the
        // checks after parsing number such members again.
        if (!s->has_text)
            member->priority = 0;
        else if (required_number(s, "PRIORITY", "", &value, 0xFFFFFFFFu, "Incorrect value in %s tag in %_s"))
            member->priority = value;
        return;
    case 13:
        if (required_number(s, "SOFT_LIMIT", "Missing soft limit value in VPD %_s", &value,
                            DefinitionNumberMax(DefinitionNumber::SoftLimit),
                            "Incorrect value in %s tag in %_s"))
            member->soft_limit = value;
        return;
    case 14:
        if (required_number(s, "OPTIMIZATION_LIMIT", "Missing optimization limit value in VPD %_s", &value,
                            DefinitionNumberMax(DefinitionNumber::OptimizationLimit)))
            member->optimization_limit = value;
        return;
    case 15:
        // An empty element is a valid way to say that there is no particular target; it is stored
        // as the all-ones GUID and not as an error.
        if (!s->has_text) {
            member->near_line_target = AllOnesGuid();
        } else if (!GuidFromText(s->text.c_str(), &member->near_line_target)) {
            qx_result r = qx_error(QX_CODE_INVALID_DEFINITION);
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to convert the string in the %s tag in VPD %_s to QXGUID Result is %_r (%_z)",
                   "NEAR_LINE_TARGET", file_of(s), &r, &r);
            fail_with(s, r);
        }
        return;
    case 16:
        if (s->has_text)
            member->affinity = s->text;
        return;
    case 17:
        // The colour stays unset without refusing the file. RenumberMembers tests for exactly this
        // when it hands out default colours.
        if (!s->has_text)
            return;
        if (!StringIsInRGBFormat(s->text.c_str())) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "String %_s in colour tag is not in RGB format",
                   s->text.c_str());
            return fail(s, QX_CODE_INVALID_DEFINITION);
        }
        member->colour = s->text;
        return;
    case 18:
        if (s->has_text)
            member->suggested_path = s->text;
        return;
    case 19:
        if (s->has_text)
            member->suggested_name = s->text;
        return;
    case 20:
        if (s->has_text)
            member->device_name = s->text;
        return;
    default:
        return;
    }
}

// This machine's values apply only to the pool of this file and its members.
void close_machine_value(ParserState* s, int state, const char* name)
{
    // Text for another computer is dropped before it is checked, so a wrong value in its part of
    // the file cannot refuse the file here.
    if (!s->has_text || !s->this_machine || !s->element_guid_set)
        return;
    const std::vector<PoolDef*> pools = pools_with_guid(s, s->element_guid);
    switch (state) {
    case 23:
        for (PoolDef* p : pools)
            p->machine_mount_point = s->text;
        return;
    case 25:
        // Checked before the pools are gone through, so a wrong text refuses the file even when
        // the GUID matches none of its pools.
        if (s->text != "1" && s->text != "0") {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Value string \"%s\" in tag %s in VPD %_s is invalid",
                   s->text.c_str(), name, file_of(s));
            return fail(s, QX_CODE_INVALID_DEFINITION);
        }
        for (PoolDef* p : pools)
            p->automount = s->text == "1" ? 1 : 0;
        return;
    case 28: {
        // Lenient, unlike the automount value: a bad text gives status 1 and a warning. Only the
        // first character counts, so "3" and "3x" both give 3, while "7" gives 1.
        std::uint32_t status = 1;
        if (s->text[0] >= '1' && s->text[0] <= '4')
            status = static_cast<std::uint32_t>(s->text[0] - '0');
        else
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Invalid value in tag %s in VPD %_s", name, file_of(s));
        for (PoolDef* p : pools)
            p->ambiguity_check_status = status;
        return;
    }
    case 29:
        for (PoolDef* p : pools)
            p->ambiguity_report_path = s->text;
        return;
    case 24:
    case 27:
        // For these two the GUID names a member and not a pool, so the members of the parsed pools
        // are searched. A GUID that matches none changes nothing.
        for (auto& p : s->pools)
            for (auto& m : p->members) {
                if (!qx_guid_equal(&m->guid, &s->element_guid))
                    continue;
                // The remaining case is state 27, where a first character of "1" sets the
                // persistence flag and anything else clears it. The other flags of the member are
                // kept.
                if (state == 24)
                    m->original_mount_point = s->text;
                else if (s->text[0] == '1')
                    m->flags |= kFlagPersistence;
                else
                    m->flags &= ~kFlagPersistence;
            }
        return;
    default:
        return;
    }
}

void OnEndElement(void* ctx, const xmlChar* name)
{
    auto* s = static_cast<ParserState*>(ctx);
    if (s->state == kSkipping) {
        // Depth 0 means that the unknown element itself is closing, so the parse resumes where it
        // was interrupted. A greater depth is the end of something nested in it.
        if (s->skip_depth == 0)
            s->state = s->saved_state;
        else
            --s->skip_depth;
        return;
    }
    if (s->state == kError)
        return;
    const ElementRule* rule = rule_of(name);
    if (rule == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Closed an unknown tag %s in VPD %_s",
               reinterpret_cast<const char*>(name), file_of(s));
        return;
    }
    // The state is what tells which element is closing, so it is saved before the next line
    // replaces it.
    const int state = s->state;
    // Moving to the parent before the value is handled lets a failure in the close functions leave
    // the error state standing. The root goes to kDone and not back to kStart, which is how the
    // end of the document knows that a complete definition was read.
    s->state = rule->state == kRoot ? kDone : rule->from;
    // State 26 has to be caught here, because it also lies in the range 23 to 29 tested further
    // down and would be taken for a machine value.
    if ((state >= 5 && state <= 10) || state == 26)
        close_pool_value(s, state);
    else if (state >= 12 && state <= 20)
        close_member_value(s, state);
    else if (state >= 23 && state <= 29)
        close_machine_value(s, state, rule->name);
    else if (state == kMember) {
        // The GUID must be copied before the next line, which gives the member away and leaves the
        // pointer empty.
        s->guids.push_back(s->current_member->guid);
        AppendMember(s->current_pool.get(), std::move(s->current_member));
    } else if (state == kPool) {
        // Every pool element counts, a repeated GUID too: the file is then
        // refused as holding more than one pool.
        s->pools.push_back(std::move(s->current_pool));
    } else if (state == kMachine) {
        // Ends this computer's part, so that the flag does not outlast the element it was set for.
        s->this_machine = false;
    }
    // Drops the text of the closed element, so that the next one starts empty.
    s->text.clear();
    s->has_text = false;
}

void OnEndDocument(void* ctx)
{
    auto* s = static_cast<ParserState*>(ctx);
    // Only the end tag of the root leads to kDone. Any other state means that the document stopped
    // early, and an error already recorded is left as it is.
    if (s->state != kDone && s->state != kError) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unexpected end of VPD file %_s", file_of(s));
        fail(s, QX_CODE_GENERIC);
    }
    if (s->state == kError && qx_succeeded(s->result))
        s->result = qx_error(QX_CODE_INVALID_DEFINITION);
    s->text.clear();
    s->current_pool.reset();
    s->current_member.reset();
}

// Serves both ordinary and fatal errors of libxml2, so either kind refuses the file. The parser's
// own message and its arguments are not used.
void OnError(void* ctx, const char*, ...)
{
    auto* s = static_cast<ParserState*>(ctx);
    if (s->libxml_error)
        return;
    s->libxml_error = true;
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Incorrectly formatted VPD file, unable to continue with parsing");
    fail(s, QX_CODE_INVALID_DEFINITION);
}

// Definition files never have a DOCTYPE; refusing it refuses every entity
// declaration with it.
void OnInternalSubset(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*)
{
    auto* s = static_cast<ParserState*>(ctx);
    s->doctype = true;
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "VPD %_s has a DOCTYPE, which definition files never have",
           file_of(s));
    // The error is recorded before the parser is stopped, so the reason stays the DOCTYPE whatever
    // the parser reports while it ends.
    fail(s, QX_CODE_INVALID_DEFINITION);
    xmlStopParser(s->ctxt);
}

// Returning null gives libxml2 no input for an external entity, so nothing outside the given bytes
// is read through this call-back.
xmlParserInputPtr OnResolveEntity(void*, const xmlChar*, const xmlChar*)
{
    return nullptr;
}

xmlSAXHandler make_handler()
{
    xmlSAXHandler h;
    // Call-backs not set below have to be null, which libxml2 takes as not wanted; leftover stack
    // bytes would be called as functions.
    std::memset(&h, 0, sizeof h);
    h.initialized = 1; // version 1: element call-backs with plain attribute lists
    h.startDocument = OnStartDocument;
    h.endDocument = OnEndDocument;
    h.startElement = OnStartElement;
    h.endElement = OnEndElement;
    h.characters = OnCharacters;
    h.error = OnError;
    h.fatalError = OnError;
    h.internalSubset = OnInternalSubset;
    h.resolveEntity = OnResolveEntity;
    return h;
}

// Shared by all parses. That works because it holds only function pointers; what belongs to one
// parse reaches the call-backs through the user data.
const xmlSAXHandler gs_VPDParserSAXHandler = make_handler();

} // namespace

// Parses `bytes` into `state` (records of this parse only).
void ParseVPDEvents(const std::string& bytes, ParserState* state)
{
    // Needed before the early returns below, which record their error in a state that has to be
    // valid already.
    OnStartDocument(state);
    if (!DefinitionBytesAreText(bytes)) {
        fail(state, QX_CODE_INVALID_DEFINITION);
        return;
    }
    if (bytes.empty()) {
        // libxml2 makes no parser for no bytes: an empty file is a badly
        // formed definition, not a lack of memory.
        OnError(state, "");
        return;
    }
    // The size is narrowed to int, so callers have to keep it within bounds; CheckDefinitionBytes
    // compares it with the cap before it calls this.
    xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size()));
    if (ctxt == nullptr) {
        fail(state, QX_CODE_OUT_OF_MEMORY);
        return;
    }
    // The options are set while libxml2's own handler is still in place. Switching off errors and
    // warnings can clear call-backs in the current handler, which must not be the shared one
    // below. The encoding named inside the file is ignored.
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_IGNORE_ENC | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // Kept so that it can be put back before the context is freed: xmlFreeParserCtxt frees the
    // handler it finds, and ours is a static object.
    xmlSAXHandlerPtr old = ctxt->sax;
    ctxt->sax = const_cast<xmlSAXHandlerPtr>(&gs_VPDParserSAXHandler);
    // libxml2 passes this pointer as the first argument of the call-backs, which cast it back to
    // ParserState.
    ctxt->userData = state;
    state->ctxt = ctxt;
    xmlParseDocument(ctxt);
    // The context is about to be freed, and the state outlives it.
    state->ctxt = nullptr;
    const bool well_formed = ctxt->wellFormed != 0;
    ctxt->sax = old;
    xmlFreeParserCtxt(ctxt);
    // libxml2's own verdict is taken as well, for a malformed document that no call-back turned
    // into an error.
    if (!well_formed && state->state != kError)
        fail(state, QX_CODE_INVALID_DEFINITION);
    if (state->state == kError && qx_succeeded(state->result))
        state->result = qx_error(QX_CODE_INVALID_DEFINITION);
    // Unfinished records go with the parse.
    state->current_pool.reset();
    state->current_member.reset();
}

} // namespace vpstore

namespace vpstore {

namespace {

// Gives priorities 1, 2, 3 and so on in file order, replacing those that were present too, so
// there are no gaps or repeats. Existing colours are kept. The 20 default colours repeat: the
// member at index 20 gets the same one as the member at index 0.
void RenumberMembers(PoolDef* pool)
{
    std::uint32_t index = 0;
    for (auto& m : pool->members) {
        m->priority = index + 1;
        if (!m->colour)
            m->colour = VP::DefaultColourTexts[index % 20];
        ++index;
    }
}

// Counts first and judges afterwards, so a repeat is noticed at its first occurrence. The second
// test is against the members of pools already in the store, which is why the file's own GUIDs
// must not be entered there before this check.
bool ParsedMembersAreOk(const std::vector<QXGUID>& guids)
{
    std::unordered_map<QXGUID, int, GuidHash, GuidEqual> count;
    for (const QXGUID& g : guids)
        ++count[g];
    for (const QXGUID& g : guids) {
        if (count[g] > 1) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Member %_g found twice in the members list", g.bytes);
            return false;
        }
        if (PoolMembersListContainsMemberWithGUID(g)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Member %_g is already a member of another pool", g.bytes);
            return false;
        }
    }
    return true;
}

// What a tested file gave: its parse and the loaded pools it clashes with.
struct TestedFile {
    // Owns the parsed records. vpd_ReadVPD moves the pool out of here into the store; otherwise it
    // is released with this object.
    ParserState state;
    // Borrowed from the store. At most one of the two pointers is set, even if both a name and a
    // GUID clash.
    PoolDef* same_name = nullptr;
    PoolDef* same_guid = nullptr;
    // True when the members were numbered again in memory, so that the file no longer matches the
    // record.
    bool repaired = false;
};

// Reads, parses and checks one file against the store, without changing it.
qx_result test_file(const char* path, TestedFile* t)
{
    t->state.path = path;
    std::string bytes;
    qx_result r = ReadDefinitionBytes(path, &bytes);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to parse VPD %_s", path);
        return r;
    }
    ParseVPDEvents(bytes, &t->state);
    if (qx_failed(t->state.result)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "The parsed file %_s is not a valid VPD file", path);
        return t->state.result;
    }
    // A definition without a pool is valid. Callers must test for an empty list before they take
    // the first pool.
    if (t->state.pools.empty())
        return qx_success();
    if (t->state.pools.size() > 1) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "More than one pool is defined in VPD %_s", path);
        return qx_error(QX_CODE_INVALID_DEFINITION);
    }
    PoolDef* parsed = t->state.pools.front().get();
    // Besides judging the settings, this call reports through the flag whether the members need
    // new numbers.
    if (!PoolSettingsAreOk(parsed, &t->repaired)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "The parsed VPD %_s has incorrect settings", path);
        return qx_error(QX_CODE_INVALID_DEFINITION);
    }
    // Changes the parsed record alone; saving the result is left to the caller that loads the
    // pool.
    if (t->repaired)
        RenumberMembers(parsed);
    // The first loaded pool (in load order) that has the name or the GUID.
    PoolDef* by_name = parsed->name ? GetPoolDefByName(*parsed->name) : nullptr;
    PoolDef* by_guid = GetPoolDefByGUID(parsed->guid);
    // The clash with the lower sequence number is reported. If the name belongs to pool 2 and the
    // GUID to pool 5, the name clash wins; with the numbers swapped, the GUID clash does. When one
    // pool has both, the numbers are equal and the name is reported. A clash is only noted here
    // and does not fail the test.
    if (by_name != nullptr && (by_guid == nullptr || by_name->sequence <= by_guid->sequence)) {
        t->same_name = by_name;
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "The parsed pool from VPD %_s has the same name as an already loaded pool with GUID %_g", path,
               by_name->guid.bytes);
    } else if (by_guid != nullptr) {
        t->same_guid = by_guid;
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "The parsed pool from VPD %_s has the same guid as an already loaded pool", path);
    }
    // Unlike a name or GUID clash, a member conflict is a failure. A file that shares a member
    // with a loaded pool therefore gives the already-pooled error, even if the pool's name or GUID
    // clashes as well.
    if (!ParsedMembersAreOk(t->state.guids)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "The parsed VPD %_s contains conflicting members", path);
        return qx_error(QX_CODE_ALREADY_POOLED);
    }
    return qx_success();
}

} // namespace

// Runs a definition through the same parser and settings check that loading uses, so that nothing
// is saved which could not be read again. The store is not consulted for members or names: when a
// loaded pool is saved, its own entries there would look like conflicts.
qx_result CheckDefinitionBytes(const std::string& bytes)
{
    // The argument completes the sentence in the log. Whatever the reason, the caller gets an
    // invalid-argument error, because the fault lies in the requested change and not in a file.
    auto refuse = [](const char* why) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "The change is refused: the definition would %s", why);
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    };
    if (bytes.size() > kMaxDefinitionSize)
        return refuse("be larger than a definition file may be");
    ParserState state;
    state.path = "(to be saved)";
    ParseVPDEvents(bytes, &state);
    if (qx_failed(state.result))
        return refuse("not be read back");
    if (state.pools.size() > 1)
        return refuse("hold more than one pool");
    // The settings check needs this output, but its value is not used: a definition whose members
    // need new numbers is still accepted.
    bool repair = false;
    if (!state.pools.empty() && !PoolSettingsAreOk(state.pools.front().get(), &repair))
        return refuse("hold settings the reader refuses");
    std::unordered_set<QXGUID, GuidHash, GuidEqual> members;
    for (const QXGUID& g : state.guids)
        if (!members.insert(g).second)
            return refuse("hold a member twice");
    return qx_success();
}

} // namespace vpstore

using namespace vpstore;

// A clash is an answer and not an error: the call succeeds and one of the two handles is set. An
// error means that the file cannot be imported at all, or that the path could not be produced.
// Nothing is added to the store.
qx_result vpd_TestVPDForConflicts(const qx_char* path, VP_POOL_HANDLE* same_name, VP_POOL_HANDLE* same_guid,
                                  qx_char** path_in_store)
{
    StoreLock lock;
    if (path == nullptr || same_name == nullptr || same_guid == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               path == nullptr        ? "Null pointer passed for VPD filepath"
               : same_name == nullptr ? "Null pointer passed for output of the pool with the same name"
                                      : "Null pointer passed for output of the pool with the same guid");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    *same_name = nullptr;
    *same_guid = nullptr;
    // This output is optional, unlike the two handles. All are cleared before the test, so a
    // refused file leaves no old values behind.
    if (path_in_store != nullptr)
        *path_in_store = nullptr;
    TestedFile tested;
    qx_result r = test_file(path, &tested);
    if (qx_failed(r))
        return r;
    // A pool about to be imported gets its mount folder by its name, which
    // must fit; a stored definition with a longer name still loads.
    if (!tested.state.pools.empty() && tested.state.pools.front()->name &&
        VP::PoolNameFaultOf(*tested.state.pools.front()->name) == VP::PoolNameFault::TooLong) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "The pool in VPD %_s cannot be imported: %s", path,
               VP::PoolNameFaultText(VP::PoolNameFault::TooLong));
        return qx_error(QX_CODE_INVALID_DEFINITION);
    }
    *same_name = HandleOf(tested.same_name);
    *same_guid = HandleOf(tested.same_guid);
    // The path is worked out from the parsed pool, which is not in the store, and the caller
    // receives a string of its own. If this fails, the two handles have already been set.
    if (path_in_store != nullptr && !tested.state.pools.empty()) {
        std::string in_store;
        r = GetVPDFilePath(tested.state.pools.front().get(), &in_store);
        if (qx_succeeded(r))
            r = qx_string_duplicate(path_in_store, in_store.c_str());
        if (qx_failed(r))
            return r;
    }
    return qx_success();
}

// Loads one definition. The store is changed only after the tests have passed, and the handle is
// set last, so any error returns with a null handle and without a new pool.
qx_result vpd_ReadVPD(const qx_char* path, VP_POOL_HANDLE* out)
{
    // Covers both the test and the linking, so that the clash results still hold when the pool is
    // added.
    StoreLock lock;
    if (out != nullptr)
        *out = nullptr;
    if (path == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Null pointer passed for VPD filepath");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    TestedFile tested;
    qx_result r = test_file(path, &tested);
    if (qx_failed(r)) {
        // The branches differ only in what they log; the code goes back to the caller unchanged.
        if (qx_is_code(r, QX_CODE_INVALID_DEFINITION))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "The file %_s is not a valid VPD or contains invalid pool definition Result is %_r (%_z)",
                   path, &r, &r);
        else if (qx_is_code(r, QX_CODE_ALREADY_POOLED))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "The parsed pool contains members which are already members of another pool Result is %_r "
                   "(%_z)",
                   &r, &r);
        else
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to check if file %_s is a valid VPD file Result is %_r (%_z)", path, &r, &r);
        return r;
    }
    // What the conflict test merely reports is an error here, because two loaded pools may not
    // share a name or a GUID.
    if (tested.same_name != nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "The pool described in file %_s has the same name as an existing pool", path);
        return qx_error(QX_CODE_POOL_NAME_EXISTS);
    }
    if (tested.same_guid != nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "The pool described in file %_s has the same GUID as an existing pool", path);
        return qx_error(QX_CODE_POOL_GUID_EXISTS);
    }
    // A file without a pool loads nothing and still succeeds, so the caller can get success
    // together with a null handle.
    if (tested.state.pools.empty())
        return qx_success();
    // The tested records themselves go into the store.
    PoolDef* pool = LinkPool(std::move(tested.state.pools.front()));
    // The list of GUIDs is separate from the pool record, so it is still complete after the pool
    // was moved away. Entering the members here is what lets ParsedMembersAreOk refuse a later
    // file that names one of them.
    for (const QXGUID& g : tested.state.guids)
        AddMemberToPoolMembersList(g);
    if (tested.repaired) {
        QX_LOG(
            QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
            "Pool %_s (%_g) had members without priority or colour; they were numbered again in file order",
            pool->name->c_str(), pool->guid.bytes);
        // Saving goes through a handle to the linked pool, so it comes after the linking. A failed
        // save is only a warning: the pool stays loaded with its new numbers, and the call still
        // succeeds.
        r = vpd_WriteVPD(HandleOf(pool));
        if (qx_failed(r))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
                   "Unable to save the renumbered pool %_g Result is %_r (%_z)", pool->guid.bytes, &r, &r);
    }
    if (out != nullptr)
        *out = HandleOf(pool);
    return qx_success();
}
