// The members' trees walked on a thread of their own, folder by folder.
#include <algorithm>
#include <set>

#include "vplib/vp_native_dir.h"
#include "vpopt_tree_lister.h"

namespace VP_OPT {
namespace {

// Folders and files held ready at most: enough to keep the inserts busy.
constexpr std::size_t kReadyFolders = 64;
constexpr std::size_t kReadyFiles = 1 << 16;

const std::set<std::string, std::less<>>& ExcludedNames()
{
    static const std::set<std::string, std::less<>> names = [] {
        std::set<std::string, std::less<>> bytes;
        for (const wxString& name : VP::g_ExcludedFileNames)
            bytes.insert(name.utf8_string());
        return bytes;
    }();
    return names;
}

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

} // namespace

TreeLister::TreeLister(const std::string& root_path, const std::string& relative, std::vector<Root> members,
                       PoolContents::DirNode* root_node)
{
    ExcludedNames(); // built before the walk's thread needs it
    m_stack.push_back(Pending{root_path, relative, root_path, std::move(members), 0, root_node});
    m_thread = std::thread([this] { Walk(); });
}

TreeLister::~TreeLister()
{
    Stop();
}

void TreeLister::Stop()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

bool TreeLister::Next(ListedFolder& folder)
{
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait(guard, [this] { return !m_ready.empty() || m_done; });
    if (m_ready.empty()) {
        std::exception_ptr failure = m_failure;
        guard.unlock();
        Stop();
        if (failure)
            std::rethrow_exception(failure);
        return false;
    }
    folder = std::move(m_ready.front());
    m_ready.pop_front();
    m_readyFiles -= folder.files.size();
    guard.unlock();
    m_changed.notify_all();
    return true;
}

void TreeLister::Push(ListedFolder&& folder)
{
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait(guard, [this] {
        return m_stop || m_ready.empty() || (m_ready.size() < kReadyFolders && m_readyFiles < kReadyFiles);
    });
    if (m_stop)
        return;
    m_readyFiles += folder.files.size();
    m_ready.push_back(std::move(folder));
    guard.unlock();
    m_changed.notify_all();
}

void TreeLister::Walk()
{
    try {
        const auto& excluded = ExcludedNames();
        std::uint64_t next_id = 1;
        std::map<std::string, ListedFile, std::less<>> files;
        std::map<std::string, std::vector<Root>, std::less<>> subfolders;
        while (!m_stack.empty()) {
            {
                std::lock_guard<std::mutex> guard(m_lock);
                if (m_stop)
                    break;
            }
            Pending pending = std::move(m_stack.back());
            m_stack.pop_back();
            const bool is_root = pending.parent_id == 0;
            ListedFolder folder;
            folder.id = next_id++;
            folder.parent_id = pending.parent_id;
            files.clear();
            subfolders.clear();
            for (const Root& member : pending.members) {
                member.root->List(pending.relative, [&](const MemberRoot::Entry& entry) {
                    ++folder.entries;
                    if (is_root && excluded.find(entry.name) != excluded.end())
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
                    if (known.member != nullptr)
                        m_ambiguous[known.member] = SaturatingAdd(m_ambiguous[known.member], known.size);
                    m_ambiguous[member.member] = SaturatingAdd(m_ambiguous[member.member], entry.size);
                    known.member = nullptr;
                });
            }
            folder.files.reserve(files.size());
            for (auto& [name, file] : files) {
                folder.files.push_back(std::move(file));
                folder.files.back().name = name;
            }
            // Children in name order: pushed in reverse so the first comes next.
            std::size_t first_child = m_stack.size();
            for (auto& [name, on_members] : subfolders) {
                pending.node->Children.push_back(std::make_unique<PoolContents::DirNode>(name));
                Pending child;
                child.relative = pending.relative.empty() ? name : pending.relative + "/" + name;
                child.pool_path = pending.pool_path.back() == '/' ? pending.pool_path + name
                                                                  : pending.pool_path + "/" + name;
                child.name = name;
                child.members = std::move(on_members);
                child.parent_id = folder.id;
                child.node = pending.node->Children.back().get();
                m_stack.push_back(std::move(child));
            }
            std::reverse(m_stack.begin() + static_cast<std::ptrdiff_t>(first_child), m_stack.end());
            folder.name = std::move(pending.name);
            folder.pool_path = std::move(pending.pool_path);
            Push(std::move(folder));
        }
    } catch (...) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_failure = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_done = true;
    }
    m_changed.notify_all();
}

} // namespace VP_OPT
