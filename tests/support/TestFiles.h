#pragma once
// Whole files read and written in one call, for fixtures and for comparing what a piece left behind.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

inline bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Empty when unreadable.
inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A fresh folder that is the working directory while it lives, for code that reads its settings there.
struct WorkingFolder : QTemporaryDir
{
    WorkingFolder() { QDir::setCurrent(path()); }
    ~WorkingFolder() { QDir::setCurrent(m_previous); }
    const QString m_previous = QDir::currentPath();
};
