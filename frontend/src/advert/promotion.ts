// The free edition's panel for the maker's other products. Loaded as its own chunk after the
// page has started, so a failure here never keeps the page from working.
import './promotion.css';
import { appMode, openURL } from '../bridge';
import clipIcon from './icons/clip.svg';
import shrinkIcon from './icons/shrink.svg';

interface Product {
  name: string;
  url: string;
  icon: string;
  /** Names the card's tagline caption and serves as the card's second class. */
  key: string;
}

const products: Product[] = [
  { name: 'Tamso Clip', url: 'https://tamso.example/clip/', icon: clipIcon, key: 'tamso-clip' },
  { name: 'Tamso Shrink', url: 'https://tamso.example/shrink/', icon: shrinkIcon, key: 'tamso-shrink' },
];

type Captions = Record<'advert' | 'series' | 'tamso-clip' | 'tamso-shrink', string>;

const captions: Record<string, Captions> = {
  en: {
    advert: 'Advertisement · Tamso series',
    series: 'Explore the Tamso series',
    'tamso-clip': 'Clipboard history that finds what you copied.',
    'tamso-shrink': 'Make images smaller for the web in one drop.',
  },
  ja: {
    advert: '広告 · Tamso シリーズ',
    series: 'Tamso シリーズを見る',
    'tamso-clip': 'コピーした内容をすぐに探せるクリップボード履歴。',
    'tamso-shrink': 'ドロップするだけで画像を Web 向けに軽量化。',
  },
  'zh-Hans': {
    advert: '广告 · Tamso 系列',
    series: '探索 Tamso 系列',
    'tamso-clip': '快速找回复制内容的剪贴板历史。',
    'tamso-shrink': '拖放一次，即可为网页压缩图片。',
  },
  'zh-Hant': {
    advert: '廣告 · Tamso 系列',
    series: '探索 Tamso 系列',
    'tamso-clip': '快速找回複製內容的剪貼簿歷史。',
    'tamso-shrink': '拖放一次，即可為網頁壓縮圖片。',
  },
  fr: {
    advert: 'Publicité · Gamme Tamso',
    series: 'Découvrez la gamme Tamso',
    'tamso-clip': 'Un historique du presse-papiers pour retrouver ce que vous avez copié.',
    'tamso-shrink': 'Allégez vos images pour le Web en un seul glisser-déposer.',
  },
  hi: {
    advert: 'विज्ञापन · Tamso सीरीज़',
    series: 'Tamso सीरीज़ देखें',
    'tamso-clip': 'कॉपी की गई हर चीज़ तुरंत ढूँढने वाला क्लिपबोर्ड इतिहास।',
    'tamso-shrink': 'एक ड्रॉप में वेब के लिए इमेज छोटी करें।',
  },
  pl: {
    advert: 'Reklama · Seria Tamso',
    series: 'Poznaj serię Tamso',
    'tamso-clip': 'Historia schowka, w której szybko znajdziesz skopiowane treści.',
    'tamso-shrink': 'Zmniejsz obrazy dla sieci jednym upuszczeniem.',
  },
  pt: {
    advert: 'Anúncio · Série Tamso',
    series: 'Conheça a série Tamso',
    'tamso-clip': 'Histórico da área de transferência para achar o que você copiou.',
    'tamso-shrink': 'Deixe imagens mais leves para a web com um só arrastar.',
  },
};

function element<K extends keyof HTMLElementTagNameMap>(tag: K, className = '', caption = ''): HTMLElementTagNameMap[K] {
  const created = document.createElement(tag);
  if (className) created.className = className;
  if (caption) created.dataset.promotionText = caption;
  return created;
}

function productLink(product: Product, className: string): HTMLAnchorElement {
  const link = element('a', `${className} ${product.key}`);
  link.href = product.url;
  link.target = '_blank';
  link.rel = 'noopener noreferrer';
  const icon = element('img');
  icon.src = product.icon;
  icon.alt = '';
  icon.width = 48;
  icon.height = 48;
  const text = element('span', 'series-text');
  const name = element('strong');
  name.textContent = product.name;
  text.append(name, element('span', 'series-description', product.key));
  link.append(icon, text);
  // Inside the app a link would replace the page itself; the default browser is the right place.
  link.addEventListener('click', (event) => {
    if (!appMode) return;
    event.preventDefault();
    openURL(product.url);
  });
  return link;
}

function buildBanner(): HTMLElement {
  const banner = element('aside', 'series-banner');
  banner.id = 'tamso-series-promotion';
  const cards = element('div', 'series-cards');
  cards.append(...products.map((product) => productLink(product, 'series-card')));
  banner.append(element('p', 'series-label', 'advert'), cards);
  return banner;
}

function buildFooter(): HTMLElement {
  const footer = element('aside', 'series-footer');
  footer.id = 'tamso-series-footer';
  footer.append(element('p', '', 'series'), ...products.map((product) => productLink(product, 'series-footer-link')));
  return footer;
}

function localize(language: string, banner: HTMLElement, footer: HTMLElement): void {
  const texts = captions[language] ?? captions.en;
  for (const root of [banner, footer]) {
    for (const target of root.querySelectorAll<HTMLElement>('[data-promotion-text]')) {
      target.textContent = texts[target.dataset.promotionText as keyof Captions] ?? '';
    }
  }
  banner.setAttribute('aria-label', texts.advert);
  footer.setAttribute('aria-label', texts.series);
}

export function mountPromotion(language: string): void {
  const banner = buildBanner();
  const footer = buildFooter();
  document.getElementById('drop-zone')?.after(banner);
  document.querySelector('footer')?.append(footer);
  localize(language, banner, footer);
  document.addEventListener('tamso:language', (event) => {
    localize(String((event as CustomEvent<string>).detail), banner, footer);
  });
}
