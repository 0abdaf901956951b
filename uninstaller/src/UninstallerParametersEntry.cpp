/*
 * Keeps the values of one removable component and announces their changes. The setters share a
 * helper that does nothing for an equal value and otherwise stores first and signals second.
 * Checking has its own path, since it may put a question to the user and be turned down.
 */
#include "UninstallerParametersEntry.h"

#include "Localization.h"

#include <QMessageBox>
#include <QPushButton>

namespace {

// The signal comes as a pointer to member, so one body serves strings, lists and flags. T is
// deduced from both the field and the value, which must therefore have the same type.
template <typename T, typename Signal>
void assign(UninstallerParametersEntry* entry, T& field, const T& value, Signal changed)
{
    if (field == value)
        return;
    // Stored before the signal, so that a slot reading the property back gets the new value.
    field = value;
    emit(entry->*changed)();
}

} // namespace

void UninstallerParametersEntry::setLabel(const QString& value)
{
    assign(this, m_label, value, &UninstallerParametersEntry::labelChanged);
}

void UninstallerParametersEntry::setWarningTitle(const QString& value)
{
    assign(this, m_warningTitle, value, &UninstallerParametersEntry::warningTitleChanged);
}

void UninstallerParametersEntry::setWarningText(const QString& value)
{
    assign(this, m_warningText, value, &UninstallerParametersEntry::warningTextChanged);
}

void UninstallerParametersEntry::setScript(const QString& value)
{
    assign(this, m_script, value, &UninstallerParametersEntry::scriptChanged);
}

void UninstallerParametersEntry::setFiles(const QStringList& value)
{
    assign(this, m_files, value, &UninstallerParametersEntry::filesChanged);
}

void UninstallerParametersEntry::setChecked(bool value)
{
    if (value == m_checked)
        return;
    // Asked only on the way from unchecked to checked, with the flag and texts as they stand now:
    // a flag set after the check brings no question.
    if (value && m_displayWarning) {
        QMessageBox panel(QMessageBox::Warning, m_warningTitle, m_warningTitle);
        panel.setInformativeText(m_warningText);
        QPushButton* ok = panel.addButton(Localized("OK"), QMessageBox::AcceptRole);
        panel.addButton(Localized("Cancel"), QMessageBox::RejectRole);
        panel.setDefaultButton(ok);
        panel.setWindowModality(Qt::ApplicationModal);
        panel.exec();
        // Compared by button, so closing the panel in another way counts as a refusal too. No
        // signal is sent then, because the value has not changed.
        if (panel.clickedButton() != ok)
            return;
    }
    m_checked = value;
    emit checkedChanged();
}

void UninstallerParametersEntry::setRequired(bool value)
{
    assign(this, m_required, value, &UninstallerParametersEntry::requiredChanged);
}

void UninstallerParametersEntry::setNotRequired(bool value)
{
    assign(this, m_notRequired, value, &UninstallerParametersEntry::notRequiredChanged);
}

void UninstallerParametersEntry::setNeedsReboot(bool value)
{
    assign(this, m_needsReboot, value, &UninstallerParametersEntry::needsRebootChanged);
}

void UninstallerParametersEntry::setDisplayWarning(bool value)
{
    assign(this, m_displayWarning, value, &UninstallerParametersEntry::displayWarningChanged);
}

void UninstallerParametersEntry::setRequiresPrivileges(bool value)
{
    assign(this, m_requiresPrivileges, value, &UninstallerParametersEntry::requiresPrivilegesChanged);
}
