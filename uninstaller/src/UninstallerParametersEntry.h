// One component the uninstaller can remove, as its parameter list describes it.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

// Holds the label, warning, script, file list and flags of one component as Qt properties, so that
// other objects can read them, write them and follow their changes. Each property has a setter
// that sends its own signal, and only when the value really changes. The flags are independent
// here: setting one neither alters nor enforces another. Only the check mark consults other
// values, namely the warning flag and texts, before it turns on.
class UninstallerParametersEntry : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString label READ label WRITE setLabel NOTIFY labelChanged)
    Q_PROPERTY(QString warningTitle READ warningTitle WRITE setWarningTitle NOTIFY warningTitleChanged)
    Q_PROPERTY(QString warningText READ warningText WRITE setWarningText NOTIFY warningTextChanged)
    Q_PROPERTY(QString script READ script WRITE setScript NOTIFY scriptChanged)
    Q_PROPERTY(QStringList files READ files WRITE setFiles NOTIFY filesChanged)
    Q_PROPERTY(bool checked READ checked WRITE setChecked NOTIFY checkedChanged)
    Q_PROPERTY(bool required READ required WRITE setRequired NOTIFY requiredChanged)
    Q_PROPERTY(bool notRequired READ notRequired WRITE setNotRequired NOTIFY notRequiredChanged)
    Q_PROPERTY(bool needsReboot READ needsReboot WRITE setNeedsReboot NOTIFY needsRebootChanged)
    Q_PROPERTY(bool displayWarning READ displayWarning WRITE setDisplayWarning NOTIFY displayWarningChanged)
    Q_PROPERTY(bool requiresPrivileges READ requiresPrivileges WRITE setRequiresPrivileges NOTIFY
                   requiresPrivilegesChanged)

public:
    // A new entry has empty texts and every flag off. A parent, when given, deletes it.
    explicit UninstallerParametersEntry(QObject* parent = nullptr) : QObject(parent) {}

    QString label() const { return m_label; }
    QString warningTitle() const { return m_warningTitle; }
    QString warningText() const { return m_warningText; }
    QString script() const { return m_script; }
    QStringList files() const { return m_files; }
    bool checked() const { return m_checked; }
    bool required() const { return m_required; }
    bool notRequired() const { return m_notRequired; }
    bool needsReboot() const { return m_needsReboot; }
    bool displayWarning() const { return m_displayWarning; }
    bool requiresPrivileges() const { return m_requiresPrivileges; }

    void setLabel(const QString& value);
    void setWarningTitle(const QString& value);
    void setWarningText(const QString& value);
    void setScript(const QString& value);
    void setFiles(const QStringList& value);
    // Checking an entry that displays a warning asks the user first (a modal alert panel);
    // any answer but OK leaves it unchecked. Unchecking never asks.
    void setChecked(bool value);
    // Only stores the mark: it does not check the entry, nor does it keep setChecked from
    // unchecking it. Whoever shows the entry has to lock it.
    void setRequired(bool value);
    void setNotRequired(bool value);
    void setNeedsReboot(bool value);
    // To have the question asked, set this and the warning texts before checking; an entry that is
    // already checked is not asked about.
    void setDisplayWarning(bool value);
    void setRequiresPrivileges(bool value);

signals:
    void labelChanged();
    void warningTitleChanged();
    void warningTextChanged();
    void scriptChanged();
    void filesChanged();
    void checkedChanged();
    void requiredChanged();
    void notRequiredChanged();
    void needsRebootChanged();
    void displayWarningChanged();
    void requiresPrivilegesChanged();

private:
    QString m_label;
    QString m_warningTitle;
    QString m_warningText;
    QString m_script;
    QStringList m_files;
    // The flags need these initializers, as a plain bool would start indeterminate. Setting a flag
    // to false on a new entry therefore sends no signal.
    bool m_checked = false;
    bool m_required = false;
    bool m_notRequired = false;
    bool m_needsReboot = false;
    bool m_displayWarning = false;
    bool m_requiresPrivileges = false;
};
