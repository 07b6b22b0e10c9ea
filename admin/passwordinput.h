#pragma once
// A new password, read so that it never passes through an argument, an echo
// on the screen or a stdio buffer.
#include <QByteArray>
#include <QString>

// Owns a secret and wipes it when it goes.
class Secret {
public:
    Secret() = default;
    Secret(Secret&& other) noexcept : m_bytes(std::move(other.m_bytes)) {}
    Secret& operator=(Secret&&) = delete;
    ~Secret();
    QByteArray& Bytes() { return m_bytes; }

private:
    QByteArray m_bytes;
};

// When standard input is a terminal: asks twice on the terminal with echo off
// and insists that both agree. Otherwise: one line from standard input.
// Yields the password as UTF-8, decoded from the locale's encoding.
// Throws Exception for an empty password, two that differ, one too long, or
// bytes that are not text in that encoding.
Secret ReadNewPassword(const QString& user);
