/*
 * Presents the entries to a list view without copying their state. data reads label and checked
 * from the entry, setData writes checked back, and the entry's change signals refresh its row.
 * setItems makes these connections; the model does not delete the entries.
 */
#include "ComponentListModel.h"

void ComponentListModel::setItems(const QList<UninstallerParametersEntry*>& items)
{
    beginResetModel();
    // Otherwise an entry present in both the old and the new list would report each change twice.
    for (UninstallerParametersEntry* entry : std::as_const(m_items))
        disconnect(entry, nullptr, this, nullptr);
    m_items = items;
    for (UninstallerParametersEntry* entry : std::as_const(m_items)) {
        auto changed = [this, entry] {
            const QModelIndex at = index(int(m_items.indexOf(entry)));
            emit dataChanged(at, at);
        };
        connect(entry, &UninstallerParametersEntry::checkedChanged, this, changed);
        connect(entry, &UninstallerParametersEntry::notRequiredChanged, this, changed);
        connect(entry, &UninstallerParametersEntry::labelChanged, this, changed);
        // Drops the row of an entry deleted elsewhere, so m_items keeps no dangling pointer. The
        // entry is compared by address and not read, as its derived part is already destroyed.
        connect(entry, &QObject::destroyed, this, [this, entry] {
            const int row = int(m_items.indexOf(entry));
            if (row < 0)
                return;
            beginRemoveRows(QModelIndex(), row, row);
            m_items.removeAt(row);
            endRemoveRows();
        });
    }
    endResetModel();
}

int ComponentListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_items.size());
}

QVariant ComponentListModel::data(const QModelIndex& index, int role) const
{
    // An invalid index has row -1, for which entry returns null.
    const UninstallerParametersEntry* item = entry(index.row());
    if (item == nullptr)
        return QVariant();
    switch (role) {
    case Qt::DisplayRole:
        return item->label();
    case Qt::CheckStateRole:
        return item->checked() ? Qt::Checked : Qt::Unchecked;
    default:
        return QVariant();
    }
}

bool ComponentListModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    UninstallerParametersEntry* item = entry(index.row());
    if (item == nullptr || role != Qt::CheckStateRole || !item->notRequired())
        return false;
    item->setChecked(value.toInt() == Qt::Checked);
    emit dataChanged(index, index);
    return true;
}

Qt::ItemFlags ComponentListModel::flags(const QModelIndex& index) const
{
    const UninstallerParametersEntry* item = entry(index.row());
    if (item == nullptr || !item->notRequired())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsUserCheckable;
}
