// The walk of the members' trees for the index. Folders are handed out in
// the index's order (pre-order, children by name, IDs from 1) with their
// merged files, on the caller's thread; a few helper threads list the
// folders the walk will need next, so listing overlaps inserting. What is
// listed ahead is bounded (files held), so memory follows the widest
// folders, and the caller lists a folder itself when no helper has started
// it. Helpers never call the run's thread: stop tests and progress stay
// with the caller. Defined in tree_lister.cpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vpopt/vpopt_pool_contents.h"
#include "vpopt_member_tree.h"

namespace VP_OPT {

struct ListedFile {
    std::string name;
    std::uint64_t size = 0; // the first member's size
    std::int64_t mod_time = 0;
    VP_MEMBER_HANDLE member = nullptr; // null: on several members (ambiguous)
};

struct ListedFolder {
    std::string name; // the root's is the root path
    std::string pool_path;
    std::uint64_t id = 0;
    std::uint64_t parent_id = 0;
    std::vector<ListedFile> files; // in name order
    std::size_t entries = 0;       // entries listed on all members
};

class TreeLister {
  public:
    struct Root {
        VP_MEMBER_HANDLE member;
        const MemberRoot* root;
    };
    // `members` in handle order; the tree's nodes are added below
    // `root_node` by Next, on the caller's thread.
    TreeLister(const std::string& root_path, const std::string& relative, std::vector<Root> members,
               PoolContents::DirNode* root_node);
    ~TreeLister(); // stops the helpers and waits for them
    TreeLister(const TreeLister&) = delete;
    TreeLister& operator=(const TreeLister&) = delete;

    // The next folder; false at the end of the walk. A failure while listing
    // (memory) is rethrown here.
    bool Next(ListedFolder& folder);
    // Bytes of each member's copies of ambiguous files.
    const std::map<VP_MEMBER_HANDLE, std::uint64_t>& Ambiguous() const { return m_ambiguous; }

  private:
    // One folder to list on its members, and what the listing found.
    struct Task {
        std::string relative;
        std::vector<Root> members;
        bool is_root = false;
        std::atomic<int> state{0}; // 0 waiting, 1 being listed, 2 listed
        std::vector<ListedFile> files;
        std::size_t entries = 0;
        std::vector<std::pair<std::string, std::shared_ptr<Task>>> children; // by name
        std::map<VP_MEMBER_HANDLE, std::uint64_t> ambiguous;
        std::exception_ptr failure;
        bool listed_ahead = false;
    };
    // A folder of the walk still to be handed out.
    struct Pending {
        std::string name;
        std::string pool_path;
        std::uint64_t parent_id = 0;
        PoolContents::DirNode* node = nullptr;
        std::shared_ptr<Task> task;
    };
    static void List(Task& task) noexcept;
    void Finish(const std::shared_ptr<Task>& task, bool ahead);
    void Helper();
    void Stop();

    std::vector<Pending> m_stack; // the caller's walk
    std::uint64_t m_nextID = 1;
    std::map<VP_MEMBER_HANDLE, std::uint64_t> m_ambiguous;

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::shared_ptr<Task>> m_queue; // for the helpers; the last is taken first
    std::size_t m_aheadFiles = 0;               // files listed and not yet handed out
    bool m_stop = false;
    std::vector<std::thread> m_helpers;
};

} // namespace VP_OPT
