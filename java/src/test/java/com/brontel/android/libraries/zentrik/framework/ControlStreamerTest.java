package com.brontel.android.libraries.zentrik.framework;

class ControlStreamerTest {}
