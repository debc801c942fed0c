// Command records: a command type and the arguments of the operation it queues.
#ifndef KTSDK_KT_COMMAND_H
#define KTSDK_KT_COMMAND_H

#include <string>
#include <vector>

#include "stream/KT_Stream.h"

// A forward declaration is enough because this header just stores and returns pointers to the
// block; the source file that calls release() includes the full ACE header.
class ACE_Message_Block;

// KT_Command keeps the type as a plain unsigned int, and nothing here checks that it matches the
// class of the attributes passed with it. The code that builds a command has to pair the two
// correctly.
enum KT_CommandType {
    KT_CMD_CREATE_CONFERENCE = 0,
    KT_CMD_JOIN_CONFERENCE = 1,
    KT_CMD_TERMINATE_CONFERENCE = 2,
    KT_CMD_ADD_PARTICIPANT = 3,
    KT_CMD_REMOVE_PARTICIPANT = 4,
    KT_CMD_LIST_PARTICIPANT = 5,
    KT_CMD_CREATE_FILE_STREAM = 6,
    KT_CMD_CREATE_TEXT_STREAM = 7,
    KT_CMD_REMOVE_STREAM = 8,
    KT_CMD_LIST_STREAM = 9,
    KT_CMD_SEND_TEXT_STREAM = 10,
    KT_CMD_SEND_FILE_STREAM = 11,
    KT_CMD_CTRL_NOOP = 12,
    KT_CMD_DATA_NOOP = 13,
    KT_CMD_END_CONFERENCE = 14,
    // The resume extension's: one try at getting a lost data connection back, and an
    // acknowledgement of what was received.
    KT_CMD_RESUME = 15,
    KT_CMD_DATA_ACK = 16
};

// Base for the arguments of a command. Each getter has a default, so code holding a base pointer
// can ask for a value without a cast; an empty string can mean either that the command has no such
// argument or that it was left unset.
class KT_CommandAttr {
  public:
    KT_CommandAttr() = default;
    // Subclasses below don't pass a name here: they override getName() with a literal, and their
    // name_ stays empty.
    explicit KT_CommandAttr(const std::string& name) : name_(name) {}
    // Must stay virtual: KT_Command deletes its attributes through this base type, and the send
    // command's releases depend on the derived destructor running.
    virtual ~KT_CommandAttr();

    virtual std::string getName() const { return name_; }
    virtual std::string getServerAddress() const { return std::string(); }
    virtual std::string getConfId() const { return std::string(); }
    virtual std::string getConfType() const { return std::string(); }
    virtual std::string getConfSubject() const { return std::string(); }
    virtual std::string getConfDescription() const { return std::string(); }
    virtual std::string getMailAddr() const { return std::string(); }
    // Defaults to true, so attributes that carry no such setting read as saving history.
    virtual bool getSaveHistory() const { return true; }
    virtual std::string getPartId() const { return std::string(); }
    virtual std::string getStreamId() const { return std::string(); }
    virtual std::string getDir() const { return std::string(); }

  private:
    std::string name_;
};

class KT_CreateConfCommandAttr : public KT_CommandAttr {
  public:
    // Takes no conference id: confId_ starts empty, and getConfId() returns an empty string until
    // setConfId() is called.
    KT_CreateConfCommandAttr(const std::string& serverAddress, const std::string& confType,
                             const std::string& confSubject, const std::string& confDescription,
                             const std::string& mailAddr, bool saveHistory)
        : serverAddress_(serverAddress),
          confType_(confType),
          confSubject_(confSubject),
          confDescription_(confDescription),
          mailAddr_(mailAddr),
          saveHistory_(saveHistory) {}

    std::string getName() const override { return "Create Conference"; }
    std::string getServerAddress() const override { return serverAddress_; }
    std::string getConfId() const override { return confId_; }
    std::string getConfType() const override { return confType_; }
    std::string getConfSubject() const override { return confSubject_; }
    std::string getConfDescription() const override { return confDescription_; }
    std::string getMailAddr() const override { return mailAddr_; }
    bool getSaveHistory() const override { return saveHistory_; }

    // The setters are declared here and not in the base, so changing a value needs a pointer to
    // this class, while reading works through KT_CommandAttr.
    virtual void setServerAddress(const std::string& v) { serverAddress_ = v; }
    virtual void setConfId(const std::string& v) { confId_ = v; }
    virtual void setConfType(const std::string& v) { confType_ = v; }
    virtual void setConfSubject(const std::string& v) { confSubject_ = v; }
    virtual void setConfDescription(const std::string& v) { confDescription_ = v; }
    virtual void setMailAddr(const std::string& v) { mailAddr_ = v; }
    virtual void setSaveHistory(bool v) { saveHistory_ = v; }

  private:
    std::string serverAddress_;
    std::string confId_;
    std::string confType_;
    std::string confSubject_;
    std::string confDescription_;
    std::string mailAddr_;
    bool saveHistory_;
};

// Unlike the create attributes, the conference id is required at construction, since joining
// refers to a conference by its id.
class KT_JoinConfCommandAttr : public KT_CommandAttr {
  public:
    KT_JoinConfCommandAttr(const std::string& serverAddress, const std::string& confId)
        : serverAddress_(serverAddress), confId_(confId) {}

    std::string getName() const override { return "Join Conference"; }
    std::string getServerAddress() const override { return serverAddress_; }
    std::string getConfId() const override { return confId_; }

    virtual void setServerAddress(const std::string& v) { serverAddress_ = v; }
    virtual void setConfId(const std::string& v) { confId_ = v; }

  private:
    std::string serverAddress_;
    std::string confId_;
};

// Carries no arguments, so getConfId() falls back to the base and returns an empty string.
class KT_TerminateConfCommandAttr : public KT_CommandAttr {
  public:
    std::string getName() const override { return "Terminate Conference"; }
};

class KT_AddParticipantCommandAttr : public KT_CommandAttr {
  public:
    // The default constructor gives an empty id and no roles, which makes an object usable as the
    // out argument of getParticipant(). An empty id gets no special treatment in addParticipant():
    // the first is stored and a second counts as a duplicate.
    class Participant {
      public:
        Participant() = default;
        Participant(const std::vector<std::string>& roles, const std::string& id)
            : id_(id), roles_(roles) {}
        virtual ~Participant() {}

        std::string getId() const { return id_; }
        // Appends without clearing: if out holds {"a"} and the roles are {"b", "c"}, it ends as
        // {"a", "b", "c"}. Pass an empty vector to get this participant's roles alone.
        void getRoles(std::vector<std::string>& out) const {
            out.insert(out.end(), roles_.begin(), roles_.end());
        }

      private:
        std::string id_;
        std::vector<std::string> roles_;
    };

    std::string getName() const override { return "Add Participant"; }

    // The first participant given for an id wins; later ones with that id are dropped.
    void addParticipant(const Participant& participant);
    // Leaves out untouched when index is out of range.
    void getParticipant(int index, Participant& out) const;
    // Counts what was kept, not the calls made: adding ids "x", "y", "x" gives 2, so the valid
    // indexes for getParticipant() are 0 and 1.
    int getParticipantCount() const { return static_cast<int>(participants_.size()); }

  private:
    std::vector<Participant> participants_;
};

class KT_RemoveParticipantCommandAttr : public KT_CommandAttr {
  public:
    explicit KT_RemoveParticipantCommandAttr(const std::string& partId) : partId_(partId) {}
    std::string getName() const override { return "Remove Participant"; }
    std::string getPartId() const override { return partId_; }
    virtual void setPartId(const std::string& v) { partId_ = v; }

  private:
    std::string partId_;
};

class KT_CreateTextStreamCommandAttr : public KT_CommandAttr {
  public:
    explicit KT_CreateTextStreamCommandAttr(const std::string& dir) : dir_(dir) {}
    std::string getName() const override { return "Create Text Stream"; }
    std::string getDir() const override { return dir_; }
    virtual void setDir(const std::string& v) { dir_ = v; }

  private:
    std::string dir_;
};

class KT_CreateFileStreamCommandAttr : public KT_CommandAttr {
  public:
    // The direction is stored as given, with no check of its value, just as for text streams.
    explicit KT_CreateFileStreamCommandAttr(const std::string& dir) : dir_(dir) {}
    std::string getName() const override { return "Create File Stream"; }
    std::string getDir() const override { return dir_; }
    virtual void setDir(const std::string& v) { dir_ = v; }

  private:
    std::string dir_;
};

class KT_RemoveStreamCommandAttr : public KT_CommandAttr {
  public:
    explicit KT_RemoveStreamCommandAttr(const std::string& streamId) : streamId_(streamId) {}
    std::string getName() const override { return "Remove Stream"; }
    std::string getStreamId() const override { return streamId_; }
    virtual void setStreamId(const std::string& v) { streamId_ = v; }

  private:
    std::string streamId_;
};

// Owns its encoded message block; not the stream.
// Holds a reference to its stream (which may be null) for as long as it is queued.
class KT_SendStreamCommandAttr : public KT_CommandAttr {
  public:
    // Takes over the caller's reference to block, with no duplicate made, so the caller must not
    // release that reference again. The stream is different: it gets a reference of its own here,
    // and the caller keeps its own.
    KT_SendStreamCommandAttr(ACE_Message_Block* block, KT_Stream* stream, int length)
        : block_(block), stream_(stream), length_(length) {
        if (stream_ != nullptr) {
            stream_->addRef();
        }
    }
    ~KT_SendStreamCommandAttr() override;
    // A copy would share both pointers without taking references, and the two destructors would
    // then release each of them twice.
    KT_SendStreamCommandAttr(const KT_SendStreamCommandAttr&) = delete;
    KT_SendStreamCommandAttr& operator=(const KT_SendStreamCommandAttr&) = delete;

    std::string getName() const override { return "Send Stream"; }
    // Lends the pointer without adding a reference. Code that needs the block after this object is
    // destroyed must take its own reference first; the same holds for getStream().
    virtual ACE_Message_Block* getBlock() const { return block_; }
    virtual KT_Stream* getStream() const { return stream_; }
    // The length given at construction; it is not compared with the size of the block.
    virtual int getLength() const { return length_; }

  private:
    ACE_Message_Block* block_;
    KT_Stream* stream_;
    int length_;
};

// Pairs a command type with its attributes and owns the latter, so deleting a command also frees
// its arguments and, for a send, drops its block and stream references.
class KT_Command {
  public:
    // attr must come from new, or be null, and must not be deleted by the caller afterwards.
    KT_Command(unsigned int type, KT_CommandAttr* attr) : type_(type), attr_(attr) {}
    virtual ~KT_Command() { delete attr_; }
    // Copying is barred because two commands with the same attr_ would both delete it.
    KT_Command(const KT_Command&) = delete;
    KT_Command& operator=(const KT_Command&) = delete;

    unsigned int getType() const { return type_; }
    // The command still owns the result, which may be null and becomes invalid once the command is
    // destroyed.
    KT_CommandAttr* getAttr() const { return attr_; }
    // The name comes from the attributes, not from the type: a command built with null attributes
    // has an empty name whatever its type.
    std::string getName() const { return attr_ != nullptr ? attr_->getName() : std::string(); }

  private:
    unsigned int type_;
    KT_CommandAttr* attr_;
};

#endif
