#pragma once
// A password kept for as long as a person is signed in, so that a connection
// lost to an idle release, a restart or a failover can be opened again
// without asking them: held in memory of its own (libsodium's guarded
// allocation: kept out of swap and core dumps, fenced by guard pages),
// readable only while a connect call reads it, and wiped when it goes.
#include <QByteArray>

#include <cstddef>

class GuardedSecret {
public:
    // Copies bytes in; the caller wipes its own copy.
    explicit GuardedSecret(const QByteArray& bytes);
    ~GuardedSecret(); // wipes and frees
    GuardedSecret(const GuardedSecret&) = delete;
    GuardedSecret& operator=(const GuardedSecret&) = delete;

    // Runs use over the bytes, readable for that long only.
    template <class Use>
    void Read(Use&& use) const
    {
        const Readable open(*this);
        use(static_cast<const char*>(m_bytes), m_size);
    }

private:
    struct Readable {
        explicit Readable(const GuardedSecret& secret);
        ~Readable();
        const GuardedSecret& secret;
    };

    void* m_bytes = nullptr;
    std::size_t m_size = 0;
};
