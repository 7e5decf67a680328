@java -jar "%~dp0apktool.jar" %*
