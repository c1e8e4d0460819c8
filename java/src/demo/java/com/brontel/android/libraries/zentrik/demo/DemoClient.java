package com.brontel.android.libraries.zentrik.demo;

public final class DemoClient {
  public static void main(String[] args) {}
}
