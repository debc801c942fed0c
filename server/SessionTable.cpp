#include "SessionTable.h"

#include <algorithm>

namespace ktserver {

namespace {

// What a kept frame costs beyond its bytes (the frame and its shared count, allocated
// together), and what each session's reference to it costs in its queue.
constexpr std::size_t kFrameOverhead = sizeof(KeptFrame) + 2 * sizeof(void*);
constexpr std::size_t kReferenceCost = sizeof(KeptRef);
// What goes with a session beyond its record: its places in the table's maps and its
// conference's, its member in the conference, and its timer while it is away.
constexpr std::size_t kIndexCost = 512;

std::size_t frameCost(const KeptFrame& frame) {
    return frame.bytes.capacity() + kFrameOverhead;
}

}  // namespace

// What the sessions of one conference keep. The memory budget sheds it by dropping its
// session holding the most.
class SessionTable::Account : public MemoryBudget::Account {
  public:
    Account(SessionTable& table, std::string confId) : table_(table), confId_(std::move(confId)) {}

    std::map<std::uint64_t, Session*> sessions;  // by id: the earliest opened first
    std::size_t frames = 0;            // bytes of the distinct frames kept
    std::size_t references = 0;        // kept references over all its sessions
    std::size_t records = 0;           // the sessions' own, while not dropped

    std::size_t total() const { return frames + references * kReferenceCost + records; }

  protected:
    // The conference's sessions go, the largest first, until the budget has the room it
    // sheds for; frames shared with the others free nothing until all their holders go.
    void shed() override {
        const MemoryBudget& budget = *this->budget();
        const std::size_t target = budget.limit() - budget.limit() / 8;
        std::vector<Session*> order;
        for (const auto& entry : sessions) {
            if (entry.second->state != Session::State::Dropped) {
                order.push_back(entry.second);
            }
        }
        std::stable_sort(order.begin(), order.end(), [](const Session* a, const Session* b) {
            return a->keptBytes > b->keptBytes;
        });
        for (Session* s : order) {
            if (budget.held() <= target) {
                break;
            }
            table_.dropOne(*s);
        }
    }

  private:
    SessionTable& table_;
    std::string confId_;
};

SessionTable::SessionTable(std::size_t bound, std::function<void(Session&)> dropped)
    : bound_(bound), dropped_(std::move(dropped)) {}

SessionTable::~SessionTable() {
    sizeWatcher_ = nullptr;  // its owner may be gone
    clear();
}

Session& SessionTable::open(const std::string& token, const std::string& user,
                            const std::string& confId, PortKind kind) {
    auto owned = std::make_unique<Session>();
    Session& s = *owned;
    s.id = ++nextId_;
    s.token = token;
    s.user = user;
    s.confId = confId;
    s.kind = kind;
    // The record, its strings and its places in the indexes.
    s.cost =
        sizeof(Session) + s.token.capacity() + s.user.capacity() + s.confId.capacity() + kIndexCost;
    byId_[s.id] = std::move(owned);
    byToken_[token] = &s;
    Account& account = accountOf(confId);
    account.sessions[s.id] = &s;
    account.records += s.cost;
    update(account);
    sized();
    return s;
}

Session* SessionTable::find(const std::string& token) {
    const auto it = byToken_.find(token);
    return it == byToken_.end() ? nullptr : it->second;
}

Session* SessionTable::byId(std::uint64_t id) {
    const auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : it->second.get();
}

const Session* SessionTable::byId(std::uint64_t id) const {
    const auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : it->second.get();
}

std::vector<Session*> SessionTable::of(const std::string& confId) const {
    std::vector<Session*> out;
    const auto account = accounts_.find(confId);
    if (account != accounts_.end()) {
        for (const auto& entry : account->second->sessions) {
            out.push_back(entry.second);
        }
    }
    return out;
}

std::vector<Session*> SessionTable::all() const {
    std::vector<Session*> out;
    out.reserve(byId_.size());
    for (const auto& entry : byId_) {
        out.push_back(entry.second.get());
    }
    return out;
}

void SessionTable::erase(Session& s) {
    back(s);
    drop(s);
    const auto account = accounts_.find(s.confId);
    if (account != accounts_.end()) {
        account->second->sessions.erase(s.id);
        if (account->second->sessions.empty()) {
            accounts_.erase(account);  // leaves the budget
        }
    }
    byToken_.erase(s.token);
    byId_.erase(s.id);  // s is gone
    sized();
}

void SessionTable::clear() {
    byToken_.clear();
    away_.clear();
    byId_.clear();
    accounts_.clear();
    sized();
}

SessionTable::Account& SessionTable::accountOf(const std::string& confId) {
    std::unique_ptr<Account>& account = accounts_[confId];
    if (!account) {
        account = std::make_unique<Account>(*this, confId);
        if (budget_ != nullptr) {
            account->join(*budget_);
        }
    }
    return *account;
}

void SessionTable::update(Account& account) {
    account.set(account.total());
}

void SessionTable::keep(Session& s, const KeptRef& frame) {
    if (s.state == Session::State::Dropped) {
        return;
    }
    Account& account = accountOf(s.confId);
    if (frame->holders++ == 0) {
        account.frames += frameCost(*frame);
    }
    ++account.references;
    s.kept.push(frame);
    s.keptBytes += frame->bytes.size();
    ++s.sent;
    while (bound_ > 0 && account.total() > bound_) {
        const std::size_t before = account.total();
        dropLargest(account);
        if (account.total() >= before) {
            break;  // only frames others share are left, and nobody holds more
        }
    }
    update(account);
}

void SessionTable::release(Account& account, const KeptRef& frame) {
    if (--frame->holders == 0) {
        account.frames -= frameCost(*frame);
    }
    --account.references;
}

bool SessionTable::acknowledge(Session& s, std::uint64_t n) {
    if (n > s.queued) {
        return false;
    }
    if (n <= s.acked || s.state == Session::State::Dropped) {
        return true;
    }
    Account& account = accountOf(s.confId);
    for (; s.acked < n; ++s.acked) {
        const KeptRef& frame = s.kept.front();
        s.keptBytes -= frame->bytes.size();
        release(account, frame);
        s.kept.pop();
    }
    update(account);
    return true;
}

const std::string& SessionTable::frame(const Session& s, std::uint64_t number) const {
    return s.kept.at(static_cast<std::size_t>(number - s.acked - 1))->bytes;
}

void SessionTable::drop(Session& s) {
    const auto account = accounts_.find(s.confId);
    if (account != accounts_.end()) {
        for (const KeptRef& frame : s.kept) {
            release(*account->second, frame);
        }
        if (s.state != Session::State::Dropped) {
            account->second->records -= s.cost;
        }
        update(*account->second);
    }
    s.kept.clear();
    s.keptBytes = 0;
    s.state = Session::State::Dropped;
}

void SessionTable::dropLargest(Account& account) {
    Session* largest = nullptr;
    for (const auto& entry : account.sessions) {
        Session* s = entry.second;
        if (s->state != Session::State::Dropped &&
            (largest == nullptr || s->keptBytes > largest->keptBytes)) {
            largest = s;
        }
    }
    if (largest != nullptr) {
        dropOne(*largest);
    }
}

void SessionTable::dropOne(Session& s) {
    drop(s);
    if (dropped_) {
        dropped_(s);
    }
}

Session* SessionTable::away(Session& s, std::size_t limit) {
    if (s.away) {
        return nullptr;
    }
    std::vector<Session*>& list = away_[s.user + '\0' + s.confId];
    list.push_back(&s);
    s.away = true;
    return list.size() > limit ? list.front() : nullptr;
}

void SessionTable::back(Session& s) {
    if (!s.away) {
        return;
    }
    s.away = false;
    const auto it = away_.find(s.user + '\0' + s.confId);
    if (it == away_.end()) {
        return;
    }
    std::vector<Session*>& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), &s), list.end());
    if (list.empty()) {
        away_.erase(it);
    }
}

std::size_t SessionTable::keptBytes(const std::string& confId) const {
    const auto account = accounts_.find(confId);
    return account == accounts_.end() ? 0 : account->second->total();
}

SessionTable::Image SessionTable::image(const Session& s) const {
    Image image;
    image.token = s.token;
    image.user = s.user;
    image.confId = s.confId;
    image.kind = s.kind;
    image.acked = s.acked;
    image.received = s.received;
    for (const KeptRef& frame : s.kept) {
        image.kept.push_back(frame->bytes);
    }
    return image;
}

Session* SessionTable::adopt(const Image& image) {
    if (find(image.token) != nullptr) {
        return nullptr;
    }
    Session& s = open(image.token, image.user, image.confId, image.kind);
    s.acked = image.acked;
    s.sent = image.acked;
    for (const std::string& bytes : image.kept) {
        keep(s, std::make_shared<KeptFrame>(bytes));
    }
    // Whatever the other node had sent may have reached the client.
    s.queued = s.sent;
    s.received = image.received;
    s.ackSent = image.received;
    return &s;
}

}  // namespace ktserver
