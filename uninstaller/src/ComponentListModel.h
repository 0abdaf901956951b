// The component list: one check box per entry, acting on its checked state; the check box of a
// required entry is disabled.
#pragma once

#include "UninstallerParametersEntry.h"

#include <QAbstractListModel>
#include <QList>

class ComponentListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    explicit ComponentListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    void setItems(const QList<UninstallerParametersEntry*>& items);
    UninstallerParametersEntry* entry(int row) const { return m_items.value(row); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    QList<UninstallerParametersEntry*> m_items;
};
