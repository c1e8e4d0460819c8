package com.brontel.android.libraries.zentrik.framework;

final class ReferenceServer {}
