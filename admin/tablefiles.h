#pragma once
// The shape of a table file an administrator is about to put in place: a
// header naming the columns, then records of exactly that many fields, seq a
// whole number. The rows themselves are read by the data source's own reader;
// this only finds the line that neither the desk nor the loader would read as
// meant, and names it.
#include <QStringList>

// Throws Exception "FILE line N: what is wrong" for the first bad line.
// integerColumn is the index of a column that must hold a whole number or
// nothing (-1: none).
void CheckTableFile(const QString& file, const QStringList& columns, int integerColumn);
