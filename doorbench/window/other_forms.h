// The tool's other forms. TForm1 is the cipher calculator that the program creates and never shows;
// TForm2 the module parameter dialog; TForm3 the module-search help window; TForm4 the error list.
#pragma once

#include "doorbench/base/paths.h"

#include <QDialog>
#include <QWidget>

#include <array>
#include <string>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace doorbench {

class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);
    // "3DES加密": Edit6 := 3DES-ECB of the data in Edit5 under the key in Edit4, blanks removed.
    void Button2Click();
    // The same operation as a direct call.
    static std::string TripleDes(const std::string& key, const std::string& data);

private:
    QLineEdit* Edit4;  // key
    QLineEdit* Edit5;  // data
    QLineEdit* Edit6;  // result
};

class TForm2 : public QDialog {
    Q_OBJECT
public:
    explicit TForm2(QWidget* parent = nullptr);
    int Tag = 0;  // 1 when closed with "修改", 0 otherwise
    void Button1Click();
    void Button2Click();
    void ComboBox1Change();
    void ComboBox2Change();

private:
    QComboBox* ComboBox1;
    QComboBox* ComboBox2;
    QLineEdit* EditIP12;
    QLineEdit* EditIP13;
};

class TForm3 : public QWidget {
    Q_OBJECT
public:
    explicit TForm3(QWidget* parent = nullptr);
    void ShowCase(int index);  // shows picture 1, 2 or 3 and hides the other two
    void Button4Click();

private:
    std::array<QLabel*, 3> pictures_;  // Image1, Image2, Image3
};

class TForm4 : public QWidget {
    Q_OBJECT
public:
    // The create handler loads the memo from "errLis.txt" of the working folder; when the file is
    // missing the error is shown and the memo keeps its stored text.
    explicit TForm4(const DoorbenchPaths& paths, QWidget* parent = nullptr);
    void FormCreate(const DoorbenchPaths& paths);

private:
    QPlainTextEdit* Memo1;
};

}  // namespace doorbench
