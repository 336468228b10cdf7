// The walk of the members' trees for the index, on a thread of its own so
// that listing the next folders overlaps inserting the rows of the last
// ones. It hands out folders in the index's order (pre-order, children by
// name, IDs from 1) with their merged files; a few folders are held at a
// time, so memory follows the widest folder. It never calls the run's
// thread: stop tests and progress stay with the caller. Defined in
// tree_lister.cpp.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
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
    // `members` in handle order; the tree's nodes are added below `root_node`
    // (not to be read until Next has answered false).
    TreeLister(const std::string& root_path, const std::string& relative, std::vector<Root> members,
               PoolContents::DirNode* root_node);
    ~TreeLister(); // stops the walk and waits for it
    TreeLister(const TreeLister&) = delete;
    TreeLister& operator=(const TreeLister&) = delete;

    // The next folder; false at the end of the walk. A failure of the walk
    // (memory) is rethrown here.
    bool Next(ListedFolder& folder);
    // Bytes of each member's copies of ambiguous files; after the end.
    const std::map<VP_MEMBER_HANDLE, std::uint64_t>& Ambiguous() const { return m_ambiguous; }

  private:
    struct Pending {
        std::string name;
        std::string relative;
        std::string pool_path;
        std::vector<Root> members;
        std::uint64_t parent_id = 0;
        PoolContents::DirNode* node = nullptr;
    };
    void Walk();
    void Push(ListedFolder&& folder);
    void Stop();

    std::vector<Pending> m_stack;
    std::map<VP_MEMBER_HANDLE, std::uint64_t> m_ambiguous;

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<ListedFolder> m_ready;
    std::size_t m_readyFiles = 0;
    bool m_done = false;
    bool m_stop = false;
    std::exception_ptr m_failure;
    std::thread m_thread;
};

} // namespace VP_OPT
