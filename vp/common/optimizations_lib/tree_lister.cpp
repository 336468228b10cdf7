// The members' trees walked folder by folder, with helpers listing ahead.
#include <algorithm>
#include <set>

#include "vplib/vp_copy.h"
#include "vplib/vp_native_dir.h"
#include "vplib/vp_path_bytes.h"
#include "vpopt_tree_lister.h"

namespace VP_OPT {
namespace {

// Files listed ahead at most before the helpers wait for the walk.
constexpr std::size_t kAheadFiles = 1 << 18;

const std::set<std::string, std::less<>>& ExcludedNames()
{
    static const std::set<std::string, std::less<>> names = [] {
        std::set<std::string, std::less<>> bytes;
        for (const wxString& name : VP::g_ExcludedFileNames)
            bytes.insert(VP::BytesFromPath(name));
        return bytes;
    }();
    return names;
}

// The test comes before the addition because the sum itself would wrap: with a = UINT64_MAX - 1
// and b = 2, a exceeds UINT64_MAX - 2 and the result stays at UINT64_MAX.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// hardware_concurrency may return 0 when the count is unknown, which also gives one helper.
// Otherwise 3 cores give 1, 4 give 2, and 6 or more give 3.
std::size_t HelperCount()
{
    unsigned cores = std::thread::hardware_concurrency();
    return cores <= 2 ? 1 : std::min<std::size_t>(3, cores / 2);
}

} // namespace

TreeLister::TreeLister(const std::string& root_path, const std::string& relative, std::vector<Root> members,
                       PoolContents::DirNode* root_node)
{
    ExcludedNames(); // built before a helper needs it
    auto root = std::make_shared<Task>();
    root->relative = relative;
    root->members = std::move(members);
    root->is_root = true;
    // The same task goes on the walk's stack and in the helpers' queue; whoever moves its state
    // from 0 to 1 lists it. No lock is needed yet, as no helper is running.
    m_stack.push_back(Pending{root_path, root_path, 0, root_node, root});
    m_queue.push_back(root);
    for (std::size_t i = 0, n = HelperCount(); i < n; ++i)
        m_helpers.emplace_back([this] { Helper(); });
}

TreeLister::~TreeLister()
{
    Stop();
}

// Runs again from the destructor after Next has ended the walk; joinable then skips the helpers
// already joined. A helper in the middle of List finishes that folder first.
void TreeLister::Stop()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
    }
    m_changed.notify_all();
    for (std::thread& helper : m_helpers)
        if (helper.joinable())
            helper.join();
}

// Merges one folder's listings from the members that hold it. It fills only the task, which its
// caller has claimed, so it runs without the lock. An exception is kept for Next to rethrow, since
// one leaving a helper thread would end the program.
void TreeLister::List(Task& task) noexcept
{
    try {
        const auto& excluded = ExcludedNames();
        std::map<std::string, ListedFile, std::less<>> files;
        std::map<std::string, std::vector<Root>, std::less<>> subfolders;
        for (const Root& member : task.members) {
            member.root->List(task.relative, [&](const MemberRoot::Entry& entry) {
                ++task.entries;
                // Tested before files and folders part ways, so an excluded name hides either
                // kind, but only at the top level.
                if (task.is_root && excluded.find(entry.name) != excluded.end())
                    return;
                // A move's copy in progress (or left by a crash) is not a pool file.
                if (!entry.is_folder && VP::IsTemporaryCopyName(entry.name))
                    return;
                if (entry.is_folder) {
                    auto it = subfolders.find(entry.name);
                    if (it == subfolders.end())
                        it = subfolders.emplace(std::string(entry.name), std::vector<Root>{}).first;
                    it->second.push_back(member);
                    return;
                }
                auto it = files.find(entry.name);
                if (it == files.end()) {
                    files.emplace(std::string(entry.name),
                                  ListedFile{std::string(), entry.size, entry.mod_time, member.member});
                    return;
                }
                // Known already: ambiguous. The first member's attributes stay.
                ListedFile& known = it->second;
                // Take a file of 100 bytes on A, 40 on B and 7 on C. B's entry charges 100 to A
                // and 40 to B and clears the member; C's then adds only its own 7, as null means
                // the first copy is already charged.
                if (known.member != nullptr)
                    task.ambiguous[known.member] = SaturatingAdd(task.ambiguous[known.member], known.size);
                task.ambiguous[member.member] = SaturatingAdd(task.ambiguous[member.member], entry.size);
                known.member = nullptr;
            });
        }
        task.files.reserve(files.size());
        for (auto& [name, file] : files) {
            task.files.push_back(std::move(file));
            task.files.back().name = name;
        }
        for (auto& [name, on_members] : subfolders) {
            auto child = std::make_shared<Task>();
            child->relative = task.relative.empty() ? name : task.relative + "/" + name;
            child->members = std::move(on_members);
            task.children.emplace_back(name, std::move(child));
        }
    } catch (...) {
        task.failure = std::current_exception();
    }
}

void TreeLister::Finish(const std::shared_ptr<Task>& task, bool ahead)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Children in reverse so the first is taken next: helpers list in
        // about the order the walk needs.
        for (auto it = task->children.rbegin(); it != task->children.rend(); ++it)
            m_queue.push_back(it->second);
        if (ahead) {
            task->listed_ahead = true;
            m_aheadFiles += task->files.size();
        }
        // State 2 is stored under the lock so that a walk about to wait in Next cannot miss the
        // change.
        task->state.store(2);
    }
    m_changed.notify_all();
}

void TreeLister::Helper()
{
    for (;;) {
        std::shared_ptr<Task> task;
        {
            std::unique_lock<std::mutex> guard(m_lock);
            // The limit is tested before a folder is taken, so the total can pass kAheadFiles by
            // the size of the folders then being listed.
            m_changed.wait(guard,
                           [this] { return m_stop || (!m_queue.empty() && m_aheadFiles < kAheadFiles); });
            if (m_stop)
                return;
            task = std::move(m_queue.back());
            m_queue.pop_back();
        }
        int waiting = 0;
        if (!task->state.compare_exchange_strong(waiting, 1))
            continue; // the walk took it itself
        List(*task);
        Finish(task, true);
    }
}

// Hands out parents before their children, to one calling thread: the stack, the IDs and
// m_ambiguous are used without the lock. The ambiguous totals are complete only after the call
// that returns false.
bool TreeLister::Next(ListedFolder& folder)
{
    if (m_stack.empty()) {
        Stop();
        return false;
    }
    Pending pending = std::move(m_stack.back());
    m_stack.pop_back();
    Task& task = *pending.task;
    int waiting = 0;
    if (task.state.compare_exchange_strong(waiting, 1)) {
        List(task); // no helper has started it: list it here
        Finish(pending.task, false);
    } else {
        std::unique_lock<std::mutex> guard(m_lock);
        // Waits only for a listing already begun, which the limit on files ahead cannot hold up.
        m_changed.wait(guard, [&task] { return task.state.load() == 2; });
    }
    if (task.failure)
        std::rethrow_exception(task.failure);

    folder.id = m_nextID++;
    folder.parent_id = pending.parent_id;
    folder.name = std::move(pending.name);
    folder.pool_path = std::move(pending.pool_path);
    folder.files = std::move(task.files);
    folder.entries = task.entries;
    for (const auto& [member, bytes] : task.ambiguous)
        m_ambiguous[member] = SaturatingAdd(m_ambiguous[member], bytes);
    std::size_t first_child = m_stack.size();
    for (auto& [name, child] : task.children) {
        pending.node->Children.push_back(std::make_unique<PoolContents::DirNode>(name));
        Pending next;
        next.pool_path =
            folder.pool_path.back() == '/' ? folder.pool_path + name : folder.pool_path + "/" + name;
        next.name = name;
        next.parent_id = folder.id;
        next.node = pending.node->Children.back().get();
        next.task = std::move(child);
        m_stack.push_back(std::move(next));
    }
    // Pushed as a, b, c, the children would come off the stack as c, b, a. Reversing them makes a
    // the next folder, while the tree's nodes keep their name order.
    std::reverse(m_stack.begin() + static_cast<std::ptrdiff_t>(first_child), m_stack.end());
    if (task.listed_ahead) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Counted from folder.files because task.files has been moved from by now.
            m_aheadFiles -= std::min(m_aheadFiles, folder.files.size());
        }
        m_changed.notify_all();
    }
    return true;
}

} // namespace VP_OPT
